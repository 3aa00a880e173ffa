// The script argument block as a client sends it: read it into a Lua state,
// then check that a malformed block leaves the stack as it was, that a good
// one pushes exactly its count of values, and that what was read can be
// written again and read back with the same count (the writer never
// produces what the reader refuses).
#include <lua.hpp>

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "net/bytes.h"
#include "script/luaargs.h"

using vyr::fuzz::fuzzCheck;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lua_State* L = luaL_newstate();
    if (!L) return 0;
    // Something below the block, to see that nothing under it is touched.
    lua_pushliteral(L, "sentinel");
    const int base = lua_gettop(L);

    vyr::ByteReader r(data, size);
    const int count = vyr::luaReadArgs(L, r);
    fuzzCheck(count >= 0 && count <= 255, "count out of range");
    fuzzCheck(lua_gettop(L) == base + count, "stack does not hold exactly the values read");
    fuzzCheck(r.pos <= size, "reader ran past the end");
    if (count > 0) fuzzCheck(size >= 1 && data[0] == count, "count differs from the block's count byte");

    if (count > 0) {
        vyr::ByteWriter w;
        vyr::luaWriteArgs(L, base + 1, w);
        fuzzCheck(w.size() >= 1 && w.buf[0] == count, "written count differs");
        lua_settop(L, base);
        vyr::ByteReader again(w.data(), w.size());
        const int second = vyr::luaReadArgs(L, again);
        fuzzCheck(second == count, "a written block does not read back");
        fuzzCheck(again.remaining() == 0, "a written block reads back with bytes to spare");
        lua_settop(L, base);
    }
    fuzzCheck(lua_gettop(L) == base && std::strcmp(lua_tostring(L, base), "sentinel") == 0,
              "the value below the block changed");
    lua_close(L);
    return 0;
}
