// The scripts' memory: every Lua block is charged to the resource that
// asked for it, a resource's growth past its cap is refused, and a resource
// that stays full is stopped between calls.
#include "script/host.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/log.h"

namespace vyr {

namespace {

// Every Lua block carries the slot of the resource that allocated it, so a
// free is charged back to the same resource whoever runs the collector.
struct alignas(alignof(std::max_align_t)) BlockHead {
    uint32_t slot;
};

int collectAll(lua_State* state) {
    lua_gc(state, LUA_GCCOLLECT, 0);
    return 0;
}

}  // namespace

void* ScriptHost::allocate(void* hostPtr, void* block, size_t oldSize, size_t newSize) {
    ScriptHost& host = *static_cast<ScriptHost*>(hostPtr);
    BlockHead* head = block ? static_cast<BlockHead*>(block) - 1 : nullptr;
    // Without a block, oldSize names the kind of object, not a size.
    const auto held = static_cast<int64_t>(head ? oldSize : 0);
    if (newSize == 0) {
        if (head) {
            host.usage_.addMemory(head->slot, -held);
            std::free(head);
        }
        return nullptr;
    }
    const auto wanted = static_cast<int64_t>(newSize);
    const uint32_t owner = head ? head->slot : host.running_;
    // A shrink stays with the block's owner and is never refused: Lua
    // counts on a shrink succeeding. A growth is charged to the code that
    // asks for it, so a coroutine the prelude made for a handler pays for
    // its stack with the handler's resource.
    uint32_t slot = owner;
    if (!head || wanted > held) {
        slot = host.running_;
        if (host.memoryLimit_ > 0 && slot != 0 &&
            host.refusesGrowth(slot, wanted - (owner == slot ? held : 0)))
            return nullptr;
    }
    auto* grown = static_cast<BlockHead*>(std::realloc(head, sizeof(BlockHead) + newSize));
    if (grown == nullptr) return nullptr;
    grown->slot = slot;
    host.usage_.addMemory(owner, -held);
    host.usage_.addMemory(slot, wanted);
    return grown + 1;
}

// Lua answers a refused growth with a full collection and one more try,
// then with a memory error in the code that asked.
bool ScriptHost::refusesGrowth(uint32_t slot, int64_t growth) {
    const int64_t held = usage_.memory(slot);
    if (held + growth <= memoryLimit_) return false;
    memoryCheckDue_ = true;
    // Only the resource's own code is refused: the prelude's bookkeeping
    // and the host's entries (its start, its stop) must finish, or a
    // resource at its cap could not even be stopped. What they take past
    // the cap is looked at by checkMemory.
    if (frames_.empty() || !frames_.back().own) return false;
    usage_.noteRefusal(slot, held, growth);
    return true;
}

// "1.5 МиБ" from a megabyte up, "12.0 КиБ" below.
static std::string sizeText(int64_t bytes) {
    char text[64];
    if (bytes >= 1048576)
        std::snprintf(text, sizeof text, "%.1f МиБ", static_cast<double>(bytes) / 1048576.0);
    else
        std::snprintf(text, sizeof text, "%.1f КиБ", static_cast<double>(bytes) / 1024.0);
    return text;
}

std::string ScriptHost::memoryNote(std::string_view resource) const {
    uint32_t slot = 0;
    if (!usage_.find(resource, slot) || slot == 0 || usage_.refusedRequest(slot) == 0) return {};
    // "not enough memory: resource %s holds %s of %s and asks for %s more"
    char text[512];
    std::snprintf(text, sizeof text, "нехватка памяти: ресурс %.*s занимает %s из %s и просит ещё %s",
                  static_cast<int>(resource.size()), resource.data(), sizeText(usage_.refusedHeld(slot)).c_str(),
                  sizeText(memoryLimit_).c_str(), sizeText(usage_.refusedRequest(slot)).c_str());
    return text;
}

// __memoryNote(resource) -> the text above, or nil: the prelude puts it in
// place of Lua's bare "not enough memory" when it reports a failed thread.
int ScriptHost::pushMemoryNote(lua_State* state) {
    size_t len = 0;
    const char* name = lua_type(state, 1) == LUA_TSTRING ? lua_tolstring(state, 1, &len) : "";
    // Nothing that owns memory may live across the push: a push can raise
    // (the resource may still be at its cap), and a raise skips destructors.
    char text[512];
    size_t textLen = 0;
    {
        const std::string note = of(state).memoryNote(std::string_view(name, len));
        textLen = std::min(note.size(), sizeof text);
        std::memcpy(text, note.data(), textLen);
    }
    if (textLen == 0)
        lua_pushnil(state);
    else
        lua_pushlstring(state, text, textLen);
    return 1;
}

void ScriptHost::checkMemory(double now) {
    if (!memoryCheckDue_ || !state_ || depth_ > 0) return;
    memoryCheckDue_ = false;
    if (memoryLimit_ <= 0) return;
    // What a resource still holds after a full collection is what it keeps.
    // The collection runs finalizers, which are script code: inside a call,
    // so that the watchdog watches them.
    if (lua_checkstack(state_, 2)) {
        lua_pushcfunction(state_, collectAll);
        if (protectedCall(state_, ScriptCall{"memory", {}}, 0, 0, now) != LUA_OK) lua_pop(state_, 1);
    }
    std::vector<std::pair<std::string, int64_t>> full;
    for (uint32_t slot = 1; slot < usage_.slotCount(); ++slot) {
        const int64_t smallest = usage_.takeSmallestRefused(slot);
        const int64_t held = usage_.memory(slot);
        // Over the cap, or refused a small request and still with less than
        // a sixteenth of the cap free: each further call of it would fail
        // the same way. A huge request (a size a client chose) fails alone
        // and says nothing of the resource.
        const int64_t margin = memoryLimit_ / 16;
        const bool stuck = smallest > 0 && smallest <= margin && held > memoryLimit_ - margin;
        if (held > memoryLimit_ || stuck) full.emplace_back(usage_.name(slot), held);
    }
    for (const auto& [name, held] : full) {
        // Only a started resource: one already stopped may leave memory
        // behind that others still hold, and there is nothing to stop.
        if (!game_.resourceRunning(name)) continue;
        // "resource %s is being stopped: its scripts hold %.1f MiB of Lua memory, the cap is %.1f MiB"
        logf("Ресурс %s останавливается: его скрипты занимают %.1f МиБ памяти Lua при пределе %.1f МиБ "
             "(script_memory_mb)",
             name.c_str(), static_cast<double>(held) / 1048576.0, static_cast<double>(memoryLimit_) / 1048576.0);
        // The usual stop: its stop handlers run, its clients are told.
        game_.stopResource(name, now);
    }
}

}  // namespace vyr
