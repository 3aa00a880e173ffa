// The script argument block: a count byte, then tagged values. The writer
// turns anything it cannot carry into nil; the reader treats the bytes as
// hostile and either pushes every value or nothing at all.
#include "script/luaargs.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "net/bytes.h"

namespace vyr {

namespace {

enum Tag : uint8_t {
    kTagNil = 0,
    kTagFalse = 1,
    kTagTrue = 2,
    kTagInteger = 3,
    kTagFloat = 4,
    kTagString = 5,
    kTagTable = 6,
};

constexpr int kMaxArgs = 255;
// Tables at this depth travel as nil, so at most 16 levels reach the wire.
constexpr int kWriteDepthLimit = 16;
// One deeper than the writer goes: a table at depth 16 may arrive, empty.
constexpr int kReadDepthLimit = 17;
// A sender's claimed pair count reserves no more than this before the pairs
// themselves have arrived.
constexpr uint32_t kMaxPresizedPairs = 64;

void writeValue(lua_State* L, int index, ByteWriter& w, int depth);

void writeTable(lua_State* L, int index, ByteWriter& w, int depth) {
    // Three slots: the traversal key and value, and a copy of nothing else.
    if (depth >= kWriteDepthLimit || !lua_checkstack(L, 3)) {
        w.u8(kTagNil);
        return;
    }
    w.u8(kTagTable);
    const size_t countAt = w.size();
    w.u32(0);
    uint32_t pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        const int keyType = lua_type(L, -2);
        if (keyType == LUA_TNUMBER || keyType == LUA_TSTRING || keyType == LUA_TBOOLEAN) {
            // Absolute indices: the key must stay untouched for lua_next.
            const int top = lua_gettop(L);
            writeValue(L, top - 1, w, depth + 1);
            writeValue(L, top, w, depth + 1);
            ++pairs;
        }
        lua_pop(L, 1);
    }
    w.buf[countAt] = static_cast<uint8_t>(pairs);
    w.buf[countAt + 1] = static_cast<uint8_t>(pairs >> 8);
    w.buf[countAt + 2] = static_cast<uint8_t>(pairs >> 16);
    w.buf[countAt + 3] = static_cast<uint8_t>(pairs >> 24);
}

void writeValue(lua_State* L, int index, ByteWriter& w, int depth) {
    switch (lua_type(L, index)) {
        case LUA_TBOOLEAN:
            w.u8(lua_toboolean(L, index) ? kTagTrue : kTagFalse);
            break;
        case LUA_TNUMBER:
            if (lua_isinteger(L, index)) {
                w.u8(kTagInteger);
                w.u64(static_cast<uint64_t>(lua_tointeger(L, index)));
            } else {
                const double d = lua_tonumber(L, index);
                uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                w.u8(kTagFloat);
                w.u64(bits);
            }
            break;
        case LUA_TSTRING: {
            size_t len = 0;
            const char* s = lua_tolstring(L, index, &len);
            w.u8(kTagString);
            w.u32(static_cast<uint32_t>(len));
            w.raw(s, len);
            break;
        }
        case LUA_TTABLE:
            writeTable(L, lua_absindex(L, index), w, depth);
            break;
        default:
            w.u8(kTagNil);
            break;
    }
}

// Never raises a Lua error of its own (only the allocator can). Pushes
// exactly one value on success; on failure it may leave partial values,
// which luaReadArgs clears.
bool readValue(lua_State* L, ByteReader& r, int depth) {
    if (depth >= kReadDepthLimit || !lua_checkstack(L, 4)) return false;
    if (!r.ok || r.remaining() < 1) return false;
    const uint8_t tag = r.u8();
    switch (tag) {
        case kTagNil:
            lua_pushnil(L);
            return true;
        case kTagFalse:
            lua_pushboolean(L, 0);
            return true;
        case kTagTrue:
            lua_pushboolean(L, 1);
            return true;
        case kTagInteger:
            if (r.remaining() < 8) return false;
            lua_pushinteger(L, static_cast<lua_Integer>(r.u64()));
            return true;
        case kTagFloat: {
            if (r.remaining() < 8) return false;
            // Taken as sent, NaN and infinities included.
            const uint64_t bits = r.u64();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            lua_pushnumber(L, d);
            return true;
        }
        case kTagString: {
            if (r.remaining() < 4) return false;
            const uint32_t n = r.u32();
            if (r.remaining() < n) return false;
            lua_pushlstring(L, reinterpret_cast<const char*>(r.current()), n);
            r.skip(n);
            return true;
        }
        case kTagTable: {
            if (r.remaining() < 4) return false;
            const uint32_t pairs = r.u32();
            // Every pair takes at least two bytes, so a count beyond the
            // remaining bytes is a lie; refusing it also bounds the loop.
            if (pairs > r.remaining()) return false;
            lua_createtable(L, 0, static_cast<int>(std::min(pairs, kMaxPresizedPairs)));
            const int table = lua_gettop(L);
            for (uint32_t i = 0; i < pairs; ++i) {
                if (!readValue(L, r, depth + 1)) return false;
                if (!readValue(L, r, depth + 1)) return false;
                // lua_rawset would raise on these keys; the pair is dropped.
                const bool badKey = lua_isnil(L, -2) ||
                                    (lua_type(L, -2) == LUA_TNUMBER && !lua_isinteger(L, -2) &&
                                     std::isnan(lua_tonumber(L, -2)));
                if (badKey) {
                    lua_pop(L, 2);
                } else {
                    lua_rawset(L, table);
                }
            }
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

void luaWriteArgs(lua_State* L, int first, ByteWriter& w) {
    first = lua_absindex(L, first);
    const int top = lua_gettop(L);
    int count = top >= first ? top - first + 1 : 0;
    if (count > kMaxArgs) count = kMaxArgs;
    w.u8(static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i) writeValue(L, first + i, w, 0);
}

int luaReadArgs(lua_State* L, ByteReader& r) {
    const int top = lua_gettop(L);
    if (!r.ok || r.remaining() < 1) {
        r.ok = false;
        return 0;
    }
    const int count = r.u8();
    for (int i = 0; i < count; ++i) {
        if (!lua_checkstack(L, 4) || !readValue(L, r, 0)) {
            lua_settop(L, top);
            return 0;
        }
    }
    return count;
}

}  // namespace vyr
