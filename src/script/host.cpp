// The script host: builds the one Lua state and is the only road from the
// server core into scripts. Everything inside Lua (handlers, threads,
// resources) belongs to the prelude; the host only calls its entry functions.
#include "script/host.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "db/worker.h"
#include "http/client.h"
#include "script/crash_where.h"
#include "script/db.h"
#include "script/http.h"
#include "script/host_internal.h"
#include "script/luaargs.h"
#include "server/resource.h"
#include "server/server.h"
#include "util/interrupt.h"
#include "util/log.h"

namespace vyr {

namespace {

// Loaded with the string loader, so its chunk name is this text itself.
constexpr const char* kServerExtras = "__isServer = true; RegisterNetEvent(\"chat:addMessage\")";

// luaL_tolstring honours __tostring, which is script code and may fail; run
// it protected so that reporting an error can never raise another one.
int errorToText(lua_State* state) {
    luaL_tolstring(state, 1, nullptr);
    return 1;
}

// While a call runs, the watchdog's timer thread interrupts the main thread
// this often to hook the running state, and the hook looks at the clock.
// Between interrupts scripts run without any hook: a count hook on all the
// time makes the interpreter stop at every instruction, which costs
// script-heavy work more than half its speed. An abort comes within the
// budget plus this, a stop within this.
constexpr int kInterruptMs = 50;
// How many frames up from a library call the watchdog looks for the script
// line that made it.
constexpr int kCallerSearchDepth = 8;

// Every Lua block carries the slot of the resource that allocated it, so a
// free is charged back to the same resource whoever runs the collector.
struct alignas(alignof(std::max_align_t)) BlockHead {
    uint32_t slot;
};

int collectAll(lua_State* state) {
    lua_gc(state, LUA_GCCOLLECT, 0);
    return 0;
}

// Lua's own default panic behaviour, written to the log: the process ends.
int onPanic(lua_State* state) {
    const char* text = lua_tostring(state, -1);
    logf("[lua] %s: %s", "panic", text ? text : "?");
    return 0;
}

void pushString(lua_State* state, const std::string& s) { lua_pushlstring(state, s.data(), s.size()); }

int pushResourceArgs(lua_State* state, const void* p) {
    const Resource& res = *static_cast<const Resource*>(p);
    pushString(state, res.name);
    lua_createtable(state, static_cast<int>(res.serverFiles.size()), 0);
    lua_Integer index = 0;
    for (const ResourceFile& file : res.serverFiles) {
        lua_createtable(state, 0, 2);
        pushString(state, file.path);
        lua_setfield(state, -2, "path");
        pushString(state, file.code);  // length-preserving: code may hold zero bytes
        lua_setfield(state, -2, "code");
        lua_rawseti(state, -2, ++index);
    }
    return 2;
}

int pushTrue(lua_State* state, const void*) {
    lua_pushboolean(state, 1);
    return 1;
}

int pushOneString(lua_State* state, const void* p) {
    pushString(state, *static_cast<const std::string*>(p));
    return 1;
}

struct DispatchHead {
    const std::string* name;
    int source;
    bool fromNet;
};

int pushDispatchHead(lua_State* state, const void* p) {
    const DispatchHead& head = *static_cast<const DispatchHead*>(p);
    pushString(state, *head.name);
    lua_pushinteger(state, head.source);
    lua_pushboolean(state, head.fromNet ? 1 : 0);
    return 3;
}

struct CommandHead {
    int source;
    const std::string* name;
    const std::string* raw;
};

int pushCommandHead(lua_State* state, const void* p) {
    const CommandHead& head = *static_cast<const CommandHead*>(p);
    lua_pushinteger(state, head.source);
    pushString(state, *head.name);
    pushString(state, *head.raw);
    return 3;
}

// One event argument. May raise (vector3 is script code); the caller runs
// inside the event's protected call, so that is the event's failure.
void pushArg(lua_State* state, const ScriptArg& arg) {
    switch (arg.kind) {
    case ScriptArg::Kind::Nil:
        lua_pushnil(state);
        return;
    case ScriptArg::Kind::Boolean:
        lua_pushboolean(state, arg.intValue != 0 ? 1 : 0);
        return;
    case ScriptArg::Kind::Integer:
        lua_pushinteger(state, static_cast<lua_Integer>(arg.intValue));
        return;
    case ScriptArg::Kind::Number:
        lua_pushnumber(state, arg.numValue);
        return;
    case ScriptArg::Kind::Text:
        pushString(state, arg.textValue);
        return;
    case ScriptArg::Kind::Vector3:
        lua_getglobal(state, "vector3");
        lua_pushnumber(state, arg.vecValue.x);
        lua_pushnumber(state, arg.vecValue.y);
        lua_pushnumber(state, arg.vecValue.z);
        lua_call(state, 3, 1);
        return;
    }
    lua_pushnil(state);
}

}  // namespace

// One call of a prelude entry function. The lookup of the entry and the
// pushing of its arguments happen inside the protected call, so that a script
// that broke the entry, or an argument that raises (a replaced vector3), is
// reported like any other failure instead of ending the process.
struct ScriptHost::EntryCall {
    const char* entry = nullptr;
    int (*pushFixed)(lua_State*, const void*) = nullptr;
    const void* fixed = nullptr;
    const ScriptArg* args = nullptr;
    size_t argCount = 0;
    int nresults = 0;
};

void reportLuaError(lua_State* state, const char* label) {
    std::string text;
    const int type = lua_type(state, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t len = 0;
        const char* s = lua_tolstring(state, -1, &len);
        text.assign(s, len);
    } else if (lua_checkstack(state, 2)) {
        lua_pushcfunction(state, errorToText);
        lua_pushvalue(state, -2);
        // A __tostring is script code like any other, so it goes through the
        // same path (and will fall under the same budget).
        ScriptHost& host = ScriptHost::of(state);
        if (host.protectedCall(state, ScriptCall{label, {}}, 1, 1, host.now()) == LUA_OK &&
            lua_type(state, -1) == LUA_TSTRING) {
            size_t len = 0;
            const char* s = lua_tolstring(state, -1, &len);
            text.assign(s, len);
        } else {
            text = luaL_typename(state, -2);
        }
        lua_pop(state, 1);
    } else {
        text = luaL_typename(state, -1);
    }
    logf("[lua] %s: %s", label, text.c_str());
    lua_pop(state, 1);
}

ScriptHost::ScriptHost(Server& server) : server_(server) {}

ScriptHost::~ScriptHost() { shutdown(); }

ScriptHost& ScriptHost::of(lua_State* state) {
    return **static_cast<ScriptHost**>(lua_getextraspace(state));
}

void ScriptHost::enter(uint32_t slot, bool counted, lua_State* lua) {
    const double t = server_.clock();
    Frame frame;
    frame.slot = slot;
    frame.lua = lua;
    frame.outerWatched = watched_.load(std::memory_order_relaxed);
    frame.start = t;
    frame.budgetStart = t;
    frame.stopSeen = !server_.running.load(std::memory_order_relaxed);
    frame.counted = counted;
    // Set off by a call that is already over its budget (a loop raising
    // events): it ends at its first line, and the loop is reached sooner.
    if (overBudget(t)) lua_sethook(lua, watchdogHook, LUA_MASKCOUNT, 1);
    frames_.push_back(frame);
    running_ = slot;
    watched_.store(lua, std::memory_order_relaxed);
    noteScriptCall(&usage_.name(slot), lua);
    if (interrupter_) interrupter_->setBusy(true);
}

void ScriptHost::leave(bool failed) {
    const double t = server_.clock();
    const Frame frame = frames_.back();
    frames_.pop_back();
    // The state that ran before this call began runs again (an outer
    // handler, or a coroutine of a script's own that raised an event).
    watched_.store(frame.outerWatched, std::memory_order_relaxed);
    const double wall = t - frame.start;
    const double self = wall - frame.nested;
    if (frame.counted)
        usage_.recordCall(frame.slot, wall, self, failed, t);
    else
        usage_.addTime(frame.slot, self);
    if (frames_.empty()) {
        running_ = 0;
        noteScriptCall(nullptr, nullptr);
        if (interrupter_) interrupter_->setBusy(false);
        return;
    }
    Frame& outer = frames_.back();
    outer.nested += wall;
    outer.budgetStart += wall;
    running_ = outer.slot;
    noteScriptCall(&usage_.name(outer.slot), outer.lua);
    // Back in a call that went over its budget meanwhile: caught at its next
    // line rather than at the next interrupt.
    if (frame.outerWatched != nullptr && overBudget(t))
        lua_sethook(frame.outerWatched, watchdogHook, LUA_MASKCOUNT, 1);
}

// A call of a resource (a handler or thread run, a start or stop) has the
// budget for all it does, the handlers it sets off included, so that a loop
// that raises events cannot hold the server for longer; those handlers
// have their own budgets too. The host's dispatch to all handlers or threads
// (an event of the server, a tick) is bookkeeping: only its own time counts.
bool ScriptHost::overBudget(double now) const {
    if (timeout_ <= 0.0) return false;
    for (const Frame& frame : frames_) {
        if (now - (frame.counted ? frame.start : frame.budgetStart) > timeout_) return true;
    }
    return false;
}

// Runs on the main thread, interrupting it (a signal handler on POSIX; on
// Windows the main thread stands still meanwhile): sets a hook on the state
// that runs now, at its next instruction. Setting a hook is the one thing
// the interpreter allows from such a place.
void ScriptHost::onInterrupt(void* hostPtr) {
    auto* host = static_cast<ScriptHost*>(hostPtr);
    lua_State* state = host->watched_.load(std::memory_order_relaxed);
    if (state != nullptr) lua_sethook(state, watchdogHook, LUA_MASKCOUNT, 1);
}

// Set by onInterrupt, on the main thread in the state's own code. Raising
// here ends the running handler or thread like any other Lua error, with the
// line it was on. When the call is within its budget the hook takes itself
// off again, so code runs without it until the next interrupt; once it has
// raised it stays, so a `pcall` around the loop gets the error again at
// once.
void ScriptHost::watchdogHook(lua_State* state, lua_Debug* ar) {
    ScriptHost& host = of(state);
    bool stopping = false;
    bool late = false;
    if (!host.frames_.empty()) {
        stopping = !host.frames_.back().stopSeen && !host.server_.running.load(std::memory_order_relaxed);
        late = host.overBudget(host.server_.clock());
    }
    if (!stopping && !late) {
        lua_sethook(state, nullptr, 0, 0);
        return;
    }
    if (lua_getinfo(state, "Sl", ar) == 0) return;
    // A long library call (a pattern match, string.rep, table.sort) runs the
    // hook from inside its loop: the line to name is that of the script
    // code that called it, a few C frames up at most (pcall, say).
    const lua_Debug* where = ar;
    lua_Debug caller;
    for (int level = 1; level <= kCallerSearchDepth && std::strcmp(where->what, "C") == 0; ++level) {
        if (lua_getstack(state, level, &caller) == 0 || lua_getinfo(state, "Sl", &caller) == 0) break;
        where = &caller;
    }
    // The prelude's own bookkeeping is short and must finish (it reports the
    // failure and goes on with the other handlers); the script is caught the
    // next time the hook finds it in its own code.
    if (std::strcmp(where->source, "@prelude.lua") == 0) return;
    if (stopping)
        lua_pushfstring(state, "%s:%d: %s", where->short_src, where->currentline,
                        "сервер останавливается, вызов прерван");
    else
        lua_pushfstring(state, "%s:%d: %s (%f с)", where->short_src, where->currentline,
                        "превышено время выполнения", static_cast<lua_Number>(host.timeout_));
    lua_error(state);
}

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
        bool started = false;
        for (const Resource& r : server_.resources) started = started || (r.name == name && !r.stopping);
        if (!started) continue;
        // "resource %s is being stopped: its scripts hold %.1f MiB of Lua memory, the cap is %.1f MiB"
        logf("Ресурс %s останавливается: его скрипты занимают %.1f МиБ памяти Lua при пределе %.1f МиБ "
             "(script_memory_mb)",
             name.c_str(), static_cast<double>(held) / 1048576.0, static_cast<double>(memoryLimit_) / 1048576.0);
        // The usual stop: its stop handlers run, its clients are told.
        server_.stopResource(name, now);
    }
}

// The prelude announces each handler or thread run: enterResource(name,
// coroutine) before, leaveResource(failed) after. Kept off the globals by
// the prelude.
int ScriptHost::enterResource(lua_State* state) {
    ScriptHost& host = of(state);
    size_t len = 0;
    const char* name = lua_type(state, 1) == LUA_TSTRING ? lua_tolstring(state, 1, &len) : "";
    lua_State* co = lua_tothread(state, 2);
    host.enter(host.usage_.slotOf(std::string_view(name, len)), true, co ? co : state);
    // Only here does a resource's memory cap refuse anything.
    host.frames_.back().own = true;
    return 0;
}

int ScriptHost::leaveResource(lua_State* state) {
    ScriptHost& host = of(state);
    // A frame the watchdog's error skipped is not ours to close.
    if (host.frames_.size() > static_cast<size_t>(host.depth_)) host.leave(lua_toboolean(state, 1) != 0);
    return 0;
}

// The prelude reports the errors it catches itself (a failed handler or
// thread, a watchdog abort inside one, a file of a start that did not load)
// through this, so the published error count agrees with the log and perf.
int ScriptHost::countScriptError(lua_State* state) {
    ++of(state).server_.stats.scriptErrors;
    return 0;
}

// A coroutine of a script's own runs in a state the host did not resume:
// the prelude's coroutine.resume and coroutine.wrap name it while it runs,
// so that the watchdog hooks the code that really runs.
// __watchCoroutine(co) -> what was watched before (light userdata)
int ScriptHost::watchCoroutine(lua_State* state) {
    ScriptHost& host = of(state);
    lua_pushlightuserdata(state, host.watched_.load(std::memory_order_relaxed));
    if (lua_State* co = lua_tothread(state, 1)) host.watched_.store(co, std::memory_order_relaxed);
    return 1;
}

// __unwatchCoroutine(before, ...) -> ...: the resumer runs again.
int ScriptHost::unwatchCoroutine(lua_State* state) {
    ScriptHost& host = of(state);
    host.watched_.store(static_cast<lua_State*>(lua_touserdata(state, 1)), std::memory_order_relaxed);
    return lua_gettop(state) - 1;
}

// A state whose memory is charged to resources.
lua_State* ScriptHost::newState() {
    lua_State* state = lua_newstate(allocate, this);
    if (!state) return nullptr;
    lua_atpanic(state, onPanic);
    *static_cast<ScriptHost**>(lua_getextraspace(state)) = this;
    return state;
}

int ScriptHost::protectedCall(lua_State* state, const ScriptCall& call, int nargs, int nresults,
                              double now) {
    const double outer = now_;
    const bool nested = depth_ > 0;
    if (!nested && !reportingTick_) nextTickDue_ = -HUGE_VAL;
    now_ = now;
    ++depth_;
    const size_t frames = frames_.size();
    // Calls made for one resource count as its calls; a dispatch to all of
    // them is the prelude's bookkeeping, its handlers announce themselves.
    enter(usage_.slotOf(call.resource), !call.resource.empty(), state);
    const int status = lua_pcall(state, nargs, nresults, 0);
    // Frames an error unwound past without their leave are dropped.
    frames_.resize(frames + 1);
    leave(status != LUA_OK);
    --depth_;
    // An inner call (a native starting a resource) hands the outer call its
    // time back; between entries the latest time stays readable.
    if (nested) now_ = outer;
    return status;
}

bool ScriptHost::call(const ScriptCall& call, int nargs, int nresults, double now) {
    if (protectedCall(state_, call, nargs, nresults, now) == LUA_OK) return true;
    reportLuaError(state_, call.label);
    ++server_.stats.scriptErrors;
    return false;
}

// Stack on entry: the EntryCall as light userdata, then values the host
// decoded before the call (network event arguments). Locals stay trivial:
// a Lua error unwinds through this frame with longjmp.
int ScriptHost::callEntry(lua_State* state) {
    const EntryCall* entry = static_cast<const EntryCall*>(lua_touserdata(state, 1));
    lua_remove(state, 1);
    const int carried = lua_gettop(state);
    luaL_checkstack(state, 8, "entry call");
    lua_getglobal(state, entry->entry);
    lua_insert(state, 1);
    int nargs = entry->pushFixed ? entry->pushFixed(state, entry->fixed) : 0;
    lua_rotate(state, 2, nargs);  // fixed arguments go before the carried ones
    nargs += carried;
    if (entry->argCount > 0) {
        luaL_checkstack(state, static_cast<int>(entry->argCount) + 4, "event arguments");
        for (size_t i = 0; i < entry->argCount; ++i) pushArg(state, entry->args[i]);
        nargs += static_cast<int>(entry->argCount);
    }
    lua_call(state, nargs, entry->nresults);
    return entry->nresults;
}

// Pushes the trampoline and its record and runs it; the results (if any) are
// left on the stack when it succeeds.
bool ScriptHost::runEntry(EntryCall& entry, const ScriptCall& call, double now) {
    if (!lua_checkstack(state_, 4)) {
        logf("[lua] %s: %s", call.label, "stack overflow");
        ++server_.stats.scriptErrors;
        return false;
    }
    lua_pushcfunction(state_, callEntry);
    lua_pushlightuserdata(state_, &entry);
    return this->call(call, 1, entry.nresults, now);
}

// An entry whose results nobody reads; the stack is left as it was found.
void ScriptHost::notify(const char* entryName, const ScriptCall& call,
                        int (*pushFixed)(lua_State*, const void*), const void* fixed,
                        double now) {
    if (!state_) return;
    const int top = lua_gettop(state_);
    EntryCall entry;
    entry.entry = entryName;
    entry.pushFixed = pushFixed;
    entry.fixed = fixed;
    runEntry(entry, call, now);
    lua_settop(state_, top);
}

bool ScriptHost::init(double now) {
    if (state_) shutdown();
    start_ = now;
    now_ = now;
    state_ = newState();
    if (!state_) {
        logf("[lua] %s: %s", "prelude", "not enough memory");
        return false;
    }
    luaL_openlibs(state_);
    registerNatives(state_, *this);
    registerCrashTrigger(state_);
    registerDb(state_);
    registerHttp(state_);
    lua_register(state_, "__enterResource", enterResource);
    lua_register(state_, "__leaveResource", leaveResource);
    lua_register(state_, "__memoryNote", pushMemoryNote);
    lua_register(state_, "__countScriptError", countScriptError);
    lua_register(state_, "__watchCoroutine", watchCoroutine);
    lua_register(state_, "__unwatchCoroutine", unwatchCoroutine);
    lua_settop(state_, 0);

    if (luaL_loadbufferx(state_, kPreludeText, kPreludeText_size, "@prelude.lua", "t") != LUA_OK) {
        reportLuaError(state_, "prelude");
        return false;
    }
    if (timeout_ > 0.0) interrupter_ = std::make_unique<ThreadInterrupter>(onInterrupt, this, kInterruptMs);
    if (!call(ScriptCall{"prelude", {}}, 0, 0, now)) return false;

    if (luaL_loadstring(state_, kServerExtras) != LUA_OK) {
        reportLuaError(state_, "server extras");
        return false;
    }
    return call(ScriptCall{"server extras", {}}, 0, 0, now);
}

void ScriptHost::shutdown() {
    // Finalizers run inside lua_close and may call natives; the entries see
    // a closed host by then, so nothing starts a new call into the dying state.
    lua_State* closing = state_;
    state_ = nullptr;
    // No interrupt may come for a state that is going away.
    interrupter_.reset();
    watched_.store(nullptr, std::memory_order_relaxed);
    if (closing) lua_close(closing);
    // Then the database (a finalizer may still have handed it a statement):
    // its queue runs to the end, so a write a script handed over is kept, and
    // a transaction nobody can finish any more is rolled back.
    db_.reset();
    http_.reset();
}

int ScriptHost::startResource(const Resource& res, double now) {
    if (!state_) return 0;
    const int top = lua_gettop(state_);
    EntryCall entry;
    entry.entry = "__startResource";
    entry.pushFixed = pushResourceArgs;
    entry.fixed = &res;
    entry.nresults = 1;
    // A start that failed as a whole has reported its own error.
    int failed = 1;
    if (runEntry(entry, ScriptCall{"start resource", res.name}, now))
        failed = static_cast<int>(lua_tointeger(state_, -1));
    lua_settop(state_, top);
    return failed;
}

void ScriptHost::stopResource(const std::string& name, double now) {
    notify("__stopResource", ScriptCall{"stop resource", name}, pushOneString, &name, now);
}

void ScriptHost::tick(double now, bool reportNext) {
    if (!state_) return;
    const int top = lua_gettop(state_);
    EntryCall entry;
    entry.entry = "__tick";
    entry.pushFixed = reportNext ? pushTrue : nullptr;
    entry.nresults = 1;
    reportingTick_ = reportNext;
    double due = -HUGE_VAL;
    if (runEntry(entry, ScriptCall{"tick", {}}, now) && reportNext) {
        // nil: no thread waits; a number: the earliest wake in script ms.
        if (lua_isnil(state_, -1))
            due = HUGE_VAL;
        else if (lua_type(state_, -1) == LUA_TNUMBER)
            due = start_ + lua_tonumber(state_, -1) / 1000.0;
    }
    reportingTick_ = false;
    nextTickDue_ = due;
    lua_settop(state_, top);
    checkMemory(now);
}

bool ScriptHost::event(const std::string& name, int source, ScriptArgs args, double now) {
    if (!state_) return true;
    const int top = lua_gettop(state_);
    DispatchHead head{&name, source, false};
    EntryCall entry;
    entry.entry = "__dispatch";
    entry.pushFixed = pushDispatchHead;
    entry.fixed = &head;
    entry.args = args.begin();
    entry.argCount = args.size();
    entry.nresults = 1;
    bool result = true;
    // Only an explicit false cancels; nil, any other value or a failed call
    // (a broken argument included) lets it proceed.
    if (runEntry(entry, ScriptCall{name.c_str(), {}}, now))
        result = !(lua_type(state_, -1) == LUA_TBOOLEAN && !lua_toboolean(state_, -1));
    lua_settop(state_, top);
    return result;
}

bool ScriptHost::netEvent(const std::string& name, int source, ByteReader& args, double now) {
    if (!state_) return true;
    const int top = lua_gettop(state_);
    DispatchHead head{&name, source, true};
    EntryCall entry;
    entry.entry = "__dispatch";
    entry.pushFixed = pushDispatchHead;
    entry.fixed = &head;
    entry.nresults = 1;
    bool result = true;
    if (lua_checkstack(state_, 4)) {
        lua_pushcfunction(state_, callEntry);
        lua_pushlightuserdata(state_, &entry);
        // A malformed block pushes nothing: the event still goes out, bare.
        const int count = luaReadArgs(state_, args);
        if (call(ScriptCall{name.c_str(), {}}, 1 + count, 1, now))
            result = lua_toboolean(state_, -1) != 0;
    } else {
        logf("[lua] %s: %s", name.c_str(), "stack overflow");
        ++server_.stats.scriptErrors;
    }
    lua_settop(state_, top);
    return result;
}

bool ScriptHost::command(int source, const std::string& name, const std::string& raw,
                         double now) {
    if (!state_) return false;
    const int top = lua_gettop(state_);
    CommandHead head{source, &name, &raw};
    EntryCall entry;
    entry.entry = "__command";
    entry.pushFixed = pushCommandHead;
    entry.fixed = &head;
    entry.nresults = 1;
    bool result = false;
    if (runEntry(entry, ScriptCall{"command", {}}, now)) result = lua_toboolean(state_, -1) != 0;
    lua_settop(state_, top);
    return result;
}

DbWorker& ScriptHost::database() {
    if (!db_) {
        const std::string setting = server_.config.get("database", "server.db");
        db_ = std::make_unique<DbWorker>([setting] { return makeBackend(setting); });
        db_->setLimits(DbQueueLimits{server_.settings.dbMaxPending, server_.settings.dbMaxPendingBytes});
        Wakeup* wakeup = &server_.passWakeup;  // declared before the host: outlives it
        db_->setWakeHook([wakeup] { wakeup->wake(); });
    }
    return *db_;
}

void ScriptHost::deliverDbAnswers(double now) {
    if (!state_ || !db_ || !db_->hasCompletions()) return;
    std::vector<DbCompletion> done;
    db_->takeCompletions(done);
    for (const DbCompletion& c : done) {
        const int top = lua_gettop(state_);
        EntryCall entry;
        entry.entry = "__dbDone";
        entry.pushFixed = dbPushAnswer;
        entry.fixed = &c;
        runEntry(entry, ScriptCall{"db", {}}, now);
        lua_settop(state_, top);
    }
}

size_t ScriptHost::memoryBytes() const {
    if (!state_) return 0;
    return static_cast<size_t>(lua_gc(state_, LUA_GCCOUNT, 0)) * 1024 +
           static_cast<size_t>(lua_gc(state_, LUA_GCCOUNTB, 0));
}

}  // namespace vyr
