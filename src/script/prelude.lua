-- The runtime every resource's server scripts run on: cooperative threads,
-- events, commands, exports, per-resource environments, vector3 and json.
-- The host calls in through __startResource, __stopResource, __tick,
-- __dispatch and __command; everything else here is for scripts.

-- Texts for people, Russian in UTF-8. They are spelled with \u{} escapes so
-- that this file stays plain ASCII; an English gloss stands above each.
-- ^1[%s] error in %s:^7 %s
local TXT_ERROR = "^1[%s] \u{43E}\u{448}\u{438}\u{431}\u{43A}\u{430} \u{432} %s:^7 %s"
-- Wait() may only be called inside CreateThread / a handler
local TXT_WAIT_OUTSIDE = "Wait() \u{43C}\u{43E}\u{436}\u{43D}\u{43E} \u{432}\u{44B}\u{437}\u{44B}\u{432}\u{430}\u{442}\u{44C} \u{442}\u{43E}\u{43B}\u{44C}\u{43A}\u{43E} \u{432}\u{43D}\u{443}\u{442}\u{440}\u{438} CreateThread / \u{43E}\u{431}\u{440}\u{430}\u{431}\u{43E}\u{442}\u{447}\u{438}\u{43A}\u{430}"
-- thread (place of an error)
local TXT_IN_THREAD = "\u{43F}\u{43E}\u{442}\u{43E}\u{43A}\u{435}"
-- event '%s' from player %s not registered with RegisterNetEvent
local TXT_NET_UNREGISTERED = "^3\u{441}\u{43E}\u{431}\u{44B}\u{442}\u{438}\u{435} '%s' \u{43E}\u{442} \u{438}\u{433}\u{440}\u{43E}\u{43A}\u{430} %s \u{43D}\u{435} \u{437}\u{430}\u{440}\u{435}\u{433}\u{438}\u{441}\u{442}\u{440}\u{438}\u{440}\u{43E}\u{432}\u{430}\u{43D}\u{43E} \u{447}\u{435}\u{440}\u{435}\u{437} RegisterNetEvent^7"
-- no access to the command /
local TXT_NO_ACCESS = "~r~\u{41D}\u{435}\u{442} \u{434}\u{43E}\u{441}\u{442}\u{443}\u{43F}\u{430} \u{43A} \u{43A}\u{43E}\u{43C}\u{430}\u{43D}\u{434}\u{435} /"
-- no export %s.%s
local TXT_NO_EXPORT = "\u{43D}\u{435}\u{442} \u{44D}\u{43A}\u{441}\u{43F}\u{43E}\u{440}\u{442}\u{430} %s.%s"
-- command /%s of resource %s replaces the command of the same name of resource %s
local TXT_COMMAND_REPLACED = "^3\u{43A}\u{43E}\u{43C}\u{430}\u{43D}\u{434}\u{430} /%s \u{440}\u{435}\u{441}\u{443}\u{440}\u{441}\u{430} %s \u{437}\u{430}\u{43C}\u{435}\u{43D}\u{44F}\u{435}\u{442} \u{43E}\u{434}\u{43D}\u{43E}\u{438}\u{43C}\u{451}\u{43D}\u{43D}\u{443}\u{44E} \u{43A}\u{43E}\u{43C}\u{430}\u{43D}\u{434}\u{443} \u{440}\u{435}\u{441}\u{443}\u{440}\u{441}\u{430} %s^7"
-- loading <path> (place of an error)
local TXT_IN_LOAD = "\u{437}\u{430}\u{433}\u{440}\u{443}\u{437}\u{43A}\u{435} "
-- json: nesting too deep
local TXT_JSON_DEEP = "json: \u{441}\u{43B}\u{438}\u{448}\u{43A}\u{43E}\u{43C} \u{433}\u{43B}\u{443}\u{431}\u{43E}\u{43A}\u{430}\u{44F} \u{432}\u{43B}\u{43E}\u{436}\u{435}\u{43D}\u{43D}\u{43E}\u{441}\u{442}\u{44C}"
-- json: <reason> at position <n>
local TXT_JSON_AT = "json: %s \u{432} \u{43F}\u{43E}\u{437}\u{438}\u{446}\u{438}\u{438} %d"
-- unterminated string
local TXT_JSON_UNTERMINATED = "\u{43D}\u{435}\u{437}\u{430}\u{43A}\u{440}\u{44B}\u{442}\u{430}\u{44F} \u{441}\u{442}\u{440}\u{43E}\u{43A}\u{430}"
-- key expected
local TXT_JSON_KEY = "\u{43E}\u{436}\u{438}\u{434}\u{430}\u{43B}\u{441}\u{44F} \u{43A}\u{43B}\u{44E}\u{447}"
-- ':' expected
local TXT_JSON_COLON = "\u{43E}\u{436}\u{438}\u{434}\u{430}\u{43B}\u{43E}\u{441}\u{44C} ':'"
-- ',' or '}' expected
local TXT_JSON_OBJECT_SEP = "\u{43E}\u{436}\u{438}\u{434}\u{430}\u{43B}\u{43E}\u{441}\u{44C} ',' \u{438}\u{43B}\u{438} '}'"
-- ',' or ']' expected
local TXT_JSON_ARRAY_SEP = "\u{43E}\u{436}\u{438}\u{434}\u{430}\u{43B}\u{43E}\u{441}\u{44C} ',' \u{438}\u{43B}\u{438} ']'"
-- unexpected character
local TXT_JSON_UNEXPECTED = "\u{43D}\u{435}\u{43E}\u{436}\u{438}\u{434}\u{430}\u{43D}\u{43D}\u{44B}\u{439} \u{441}\u{438}\u{43C}\u{432}\u{43E}\u{43B}"

-- DB.%s outside a thread: pass a callback as the last argument
local TXT_DB_OUTSIDE = "DB.%s \u{432}\u{43D}\u{435} \u{43F}\u{43E}\u{442}\u{43E}\u{43A}\u{430}: \u{43F}\u{435}\u{440}\u{435}\u{434}\u{430}\u{439}\u{442}\u{435} \u{444}\u{443}\u{43D}\u{43A}\u{446}\u{438}\u{44E} \u{43E}\u{431}\u{440}\u{430}\u{442}\u{43D}\u{43E}\u{433}\u{43E} \u{432}\u{44B}\u{437}\u{43E}\u{432}\u{430} \u{43F}\u{43E}\u{441}\u{43B}\u{435}\u{434}\u{43D}\u{438}\u{43C} \u{430}\u{440}\u{433}\u{443}\u{43C}\u{435}\u{43D}\u{442}\u{43E}\u{43C}"
-- DB.transaction: a function is expected
local TXT_DB_TX_FUNCTION = "DB.transaction: \u{43E}\u{436}\u{438}\u{434}\u{430}\u{43B}\u{430}\u{441}\u{44C} \u{444}\u{443}\u{43D}\u{43A}\u{446}\u{438}\u{44F}"
-- DB.migrate: a list of steps is expected (SQL texts or functions)
local TXT_DB_MIGRATE_STEPS = "DB.migrate: \u{43E}\u{436}\u{438}\u{434}\u{430}\u{43B}\u{441}\u{44F} \u{441}\u{43F}\u{438}\u{441}\u{43E}\u{43A} \u{448}\u{430}\u{433}\u{43E}\u{432} (\u{442}\u{435}\u{43A}\u{441}\u{442}\u{44B} SQL \u{438}\u{43B}\u{438} \u{444}\u{443}\u{43D}\u{43A}\u{446}\u{438}\u{438})"
-- DB.migrate: step N of resource R failed (the steps before it stay applied): why
local TXT_DB_MIGRATE_FAILED = "DB.migrate: \u{448}\u{430}\u{433} %d \u{440}\u{435}\u{441}\u{443}\u{440}\u{441}\u{430} %s \u{43D}\u{435} \u{432}\u{44B}\u{43F}\u{43E}\u{43B}\u{43D}\u{435}\u{43D} (\u{448}\u{430}\u{433}\u{438} \u{434}\u{43E} \u{43D}\u{435}\u{433}\u{43E} \u{43E}\u{441}\u{442}\u{430}\u{44E}\u{442}\u{441}\u{44F} \u{432}\u{44B}\u{43F}\u{43E}\u{43B}\u{43D}\u{435}\u{43D}\u{43D}\u{44B}\u{43C}\u{438}): %s"

-- HTTP.request outside a thread: pass a callback as the last argument
local TXT_HTTP_OUTSIDE = "HTTP.request \u{432}\u{43D}\u{435} \u{43F}\u{43E}\u{442}\u{43E}\u{43A}\u{430}: \u{43F}\u{435}\u{440}\u{435}\u{434}\u{430}\u{439}\u{442}\u{435} \u{444}\u{443}\u{43D}\u{43A}\u{446}\u{438}\u{44E} \u{43E}\u{431}\u{440}\u{430}\u{442}\u{43D}\u{43E}\u{433}\u{43E} \u{432}\u{44B}\u{437}\u{43E}\u{432}\u{430} \u{43F}\u{43E}\u{441}\u{43B}\u{435}\u{434}\u{43D}\u{438}\u{43C} \u{430}\u{440}\u{433}\u{443}\u{43C}\u{435}\u{43D}\u{442}\u{43E}\u{43C}"
-- HTTP.request: the callback must be a function
local TXT_HTTP_CALLBACK = "HTTP.request: \u{43E}\u{431}\u{440}\u{430}\u{442}\u{43D}\u{44B}\u{439} \u{432}\u{44B}\u{437}\u{43E}\u{432} \u{434}\u{43E}\u{43B}\u{436}\u{435}\u{43D} \u{431}\u{44B}\u{442}\u{44C} \u{444}\u{443}\u{43D}\u{43A}\u{446}\u{438}\u{435}\u{439}"

local G = _G
local coCreate, coResume, coYield = coroutine.create, coroutine.resume, coroutine.yield
local coStatus, coRunning = coroutine.status, coroutine.running
local traceback = debug.traceback
local format, lower, gmatch = string.format, string.lower, string.gmatch
local mathType, toInteger = math.type, math.tointeger

-- Natives are looked up when used, so the prelude never holds a stale copy.
local function gameTimer() return G.GetGameTimer() end

local current = nil -- resource whose code runs now; nil for code of no resource

-- Every error reported so far; a resource's start counts the ones its files
-- caused.
local reportCount = 0

-- The host times and charges each handler or thread run to its resource
-- (and aborts one that runs too long). Taken off the globals so that
-- scripts cannot confuse the accounting.
local noop = function() end
local enterResource, leaveResource = G.__enterResource or noop, G.__leaveResource or noop
G.__enterResource, G.__leaveResource = nil, nil
-- A resource refused memory for its cap: the host's words for it replace
-- Lua's bare text in the report.
local MEMORY_ERROR = "not enough memory"
local memoryNote = G.__memoryNote or noop
G.__memoryNote = nil
-- The host's error count (metrics, status) hears of every report below.
local countError = G.__countScriptError or noop
G.__countScriptError = nil

-- A coroutine a script makes itself runs where the host cannot see it: its
-- resume and wrap say which one runs, so that the watchdog can stop a loop
-- inside it too. The prelude's own threads keep the plain resume above.
local watchCo = G.__watchCoroutine
local unwatchCo = G.__unwatchCoroutine
G.__watchCoroutine, G.__unwatchCoroutine = nil, nil
if watchCo and unwatchCo then
    -- The library's own complaint, naming the library's function.
    local function badArgument(fname, expected, got)
        error(format("bad argument #1 to '%s' (%s expected, got %s)", fname, expected, type(got)), 3)
    end
    coroutine.resume = function(co, ...)
        if type(co) ~= "thread" then badArgument("resume", "coroutine", co) end
        return unwatchCo(watchCo(co), coResume(co, ...))
    end
    local function wrapped(ok, ...)
        if ok then return ... end
        local err = ...
        -- As the library's wrap does: a text error gets the caller's place.
        error(err, type(err) == "string" and 2 or 0)
    end
    coroutine.wrap = function(fn)
        if type(fn) ~= "function" then badArgument("wrap", "function", fn) end
        local co = coCreate(fn)
        return function(...)
            return wrapped(unwatchCo(watchCo(co), coResume(co, ...)))
        end
    end
end

-- Written as print writes, but a resource that fails over and over is summed
-- up in a count rather than filling the log.
local reportError = G.__reportError or function(_, text) G.print(text) end
G.__reportError = nil

local function report(place, err)
    reportCount = reportCount + 1
    countError()
    -- An error value whose __tostring fails must not break the caller's loop.
    local ok, text = pcall(tostring, err)
    if not ok then text = "?" end
    local res = current or "core"
    reportError(res, format(TXT_ERROR, res, place, text))
end

-- vector3 ------------------------------------------------------------------

local vecMeta = {}

local function vector3(x, y, z)
    return setmetatable({ x = x or 0.0, y = y or 0.0, z = z or 0.0 }, vecMeta)
end

vecMeta.__add = function(a, b) return vector3(a.x + b.x, a.y + b.y, a.z + b.z) end
vecMeta.__sub = function(a, b) return vector3(a.x - b.x, a.y - b.y, a.z - b.z) end
vecMeta.__mul = function(a, b)
    if type(a) == "number" then a, b = b, a end
    if type(b) == "number" then return vector3(a.x * b, a.y * b, a.z * b) end
    return vector3(a.x * b.x, a.y * b.y, a.z * b.z)
end
vecMeta.__div = function(a, b) return vector3(a.x / b, a.y / b, a.z / b) end
vecMeta.__unm = function(a) return vector3(-a.x, -a.y, -a.z) end
vecMeta.__len = function(a) return math.sqrt(a.x * a.x + a.y * a.y + a.z * a.z) end
vecMeta.__eq = function(a, b) return a.x == b.x and a.y == b.y and a.z == b.z end
vecMeta.__tostring = function(a) return format("vector3(%.3f, %.3f, %.3f)", a.x, a.y, a.z) end
vecMeta.__index = { unpack = function(v) return v.x, v.y, v.z end }

G.vector3 = vector3
G.vec3 = vector3
function IsVector3(v) return getmetatable(v) == vecMeta end

-- The error value of a failed database call: its text reads as before
-- (tostring, .., string methods), and `code` names the failure portably.
local dbErrorMeta = {}
dbErrorMeta.__name = "DB error"
dbErrorMeta.__tostring = function(e) return e.message end
dbErrorMeta.__concat = function(a, b) return tostring(a) .. tostring(b) end
dbErrorMeta.__len = function(e) return #e.message end
dbErrorMeta.__index = function(_, key)
    local method = string[key]
    if method == nil then return nil end
    return function(e, ...) return method(e.message, ...) end
end
local function dbError(text, code)
    return setmetatable({ message = text, code = code or "error" }, dbErrorMeta)
end

-- Threads --------------------------------------------------------------------

-- Records: co, res, wake (GetGameTimer ms), dead (its resource stopped),
-- parked (waiting for the database, off the list until its answer comes),
-- tx and txObject (the transaction it has open).
local threads = {}
-- Every thread not yet finished, wherever it sits (the list, the part of a
-- pass not yet visited, or running right now), so that a stop reaches all.
local live = {}
-- The record of each thread's coroutine, so that a call can tell whether it
-- runs in one of ours (and may park) or in a coroutine a script made itself.
local threadOf = setmetatable({}, { __mode = "k" })
-- Yielded by a thread that waits for the database.
local PARK = {}

-- Runs the thread once; true when it stays alive.
local function resume(t, ...)
    local saved = current
    -- Announced before anything changes: a call that fails for want of
    -- memory leaves `current` as it was.
    enterResource(t.res, t.co)
    current = t.res
    local ok, v = coResume(t.co, ...)
    leaveResource(not ok)
    if not ok then
        current = t.res
        -- Lua's bare memory error: the host adds whose memory and how much.
        if type(v) == "string" and v:sub(-#MEMORY_ERROR) == MEMORY_ERROR then
            v = v:sub(1, -#MEMORY_ERROR - 1) .. (memoryNote(t.res) or MEMORY_ERROR)
        end
        -- The traceback takes text only.
        if getmetatable(v) == dbErrorMeta then v = v.message end
        report(TXT_IN_THREAD, traceback(t.co, v))
        current = saved
        return false
    end
    current = saved
    -- A thread whose resource stopped meanwhile ends at this yield.
    if t.dead or coStatus(t.co) == "dead" then return false end
    if v == PARK then
        t.parked = true
        return true
    end
    t.wake = gameTimer() + (type(v) == "number" and v or tonumber(v) or 0)
    return true
end

-- Returns the thread record (kept only while the thread lives).
local function spawn(res, fn, ...)
    local t = { co = coCreate(fn), res = res, wake = 0, dead = false, parked = false }
    live[t] = true
    threadOf[t.co] = t
    -- Protected: a resource at its memory cap that spawns may fail in the
    -- bookkeeping around the run (its report included); the thread must
    -- not stay behind in `live`, holding all it refers to.
    local saved = current
    local ok, alive = pcall(resume, t, ...)
    if ok and alive then
        if not t.parked then threads[#threads + 1] = t end
    else
        live[t] = nil
        if not ok then
            current = saved
            error(alive, 0)
        end
    end
    return t
end

-- Handlers and commands: one that cannot even start (not a function) is
-- reported like a failing handler, so the others still run and the saved
-- source and cancel mark are restored.
local function spawnHandler(res, fn, ...)
    if type(fn) ~= "function" then
        local _, err = pcall(coCreate, fn)
        local saved = current
        current = res
        report(TXT_IN_THREAD, err)
        current = saved
        return
    end
    spawn(res, fn, ...)
end

local function Wait(ms)
    local _, isMain = coRunning()
    if isMain then error(TXT_WAIT_OUTSIDE, 2) end
    return coYield(ms == nil and 0 or ms)
end

local function CreateThread(fn)
    spawn(current, fn)
end

-- Handle -> thread record of a pending timeout. Weak values: a timer that
-- ran, failed or was stopped with its resource leaves no entry behind.
local timeouts = setmetatable({}, { __mode = "v" })
local nextTimeout = 0

local function SetTimeout(ms, fn)
    if type(fn) ~= "function" then coCreate(fn) end -- raises the creation error here
    local t = spawn(current, function()
        coYield(ms)
        return fn()
    end)
    nextTimeout = nextTimeout + 1
    timeouts[nextTimeout] = t
    return nextTimeout
end

-- Cancels through the same mark a resource stop uses. A timer whose function
-- already runs (it waited inside) ends at its next yield.
local function ClearTimeout(handle)
    local t = timeouts[handle]
    if t == nil then return end
    timeouts[handle] = nil
    t.dead = true
end

G.Wait = Wait
G.CreateThread = CreateThread
G.SetTimeout = SetTimeout
G.ClearTimeout = ClearTimeout
Citizen = {
    CreateThread = CreateThread,
    Wait = Wait,
    SetTimeout = SetTimeout,
    ClearTimeout = ClearTimeout,
    Trace = function(s) G.print(s) end,
}

-- With `wantNext` it returns when the threads next need a tick (the
-- earliest wake, GetGameTimer ms; a stopped one is due at once), so that an
-- empty server can sleep until then; nil when no thread waits.
function __tick(wantNext)
    if #threads == 0 then return nil end
    local now = gameTimer()
    local list = threads
    threads = {}
    for i = 1, #list do
        local t = list[i]
        if t.dead then
            live[t] = nil
        elseif t.wake <= now then
            if resume(t) then
                if not t.parked then threads[#threads + 1] = t end
            else
                live[t] = nil
            end
        else
            threads[#threads + 1] = t
        end
    end
    if not wantNext then return false end
    if #threads == 0 then return nil end
    local earliest = math.huge
    for i = 1, #threads do
        local t = threads[i]
        local wake = t.dead and 0 or t.wake
        if wake < earliest then earliest = wake end
    end
    return earliest
end

-- Events ---------------------------------------------------------------------

local events = {}    -- name -> ordered list of { name, fn, res }
local netEvents = {} -- names clients may raise
local cancelled = false

function AddEventHandler(name, fn)
    local h = { name = name, fn = fn, res = current }
    local list = events[name]
    if not list then
        list = {}
        events[name] = list
    end
    list[#list + 1] = h
    return h
end

function RemoveEventHandler(h)
    if type(h) ~= "table" then return end
    local list = events[h.name]
    if not list then return end
    for i = #list, 1, -1 do
        if list[i] == h then table.remove(list, i) end
    end
end

function RegisterNetEvent(name, fn)
    netEvents[name] = true
    if fn then return AddEventHandler(name, fn) end
end
RegisterServerEvent = RegisterNetEvent

local function runHandlers(copy, src, ...)
    cancelled = false
    for i = 1, #copy do
        local h = copy[i]
        G.source = src
        spawnHandler(h.res, h.fn, ...)
    end
    return not cancelled
end

local function dispatch(name, src, fromNet, ...)
    if fromNet == true and not netEvents[name] then
        -- The name comes from the client: no line feed of its own may
        -- start a new line in the log.
        G.print(format(TXT_NET_UNREGISTERED,
            (tostring(name):gsub('%c', '')), tostring(src)))
        return true
    end
    local list = events[name]
    if not list then return true end
    -- Handlers added or removed by a handler count from the next dispatch on.
    -- Copied before anything changes, and the handlers run protected: a
    -- resource at its memory cap that raises an event fails in this call,
    -- and the event it runs in keeps its own cancel mark and source.
    local copy = table.move(list, 1, #list, 1, {})
    local savedCancelled, savedSource = cancelled, G.source
    local ok, result = pcall(runHandlers, copy, src, ...)
    cancelled, G.source = savedCancelled, savedSource
    if not ok then error(result, 0) end
    return result
end

__dispatch = dispatch

function TriggerEvent(name, ...)
    return dispatch(name, G.source, false, ...)
end

function CancelEvent() cancelled = true end
function WasEventCanceled() return cancelled end

-- Commands -------------------------------------------------------------------

local commands = {} -- lower-cased name -> { fn, res, restricted }

function RegisterCommand(name, fn, restricted)
    local key = lower(name)
    local old = commands[key]
    -- Two resources fighting over a name: the later one wins silently
    -- otherwise, and the operator is left guessing which /name runs.
    if old and old.res ~= current then
        G.print(format(TXT_COMMAND_REPLACED, key, current or "core", old.res or "core"))
    end
    commands[key] = { fn = fn, res = current, restricted = restricted }
end

function GetRegisteredCommands()
    local out = {}
    for name in pairs(commands) do out[#out + 1] = { name = name } end
    return out
end

function __command(src, name, raw)
    local cmd = commands[lower(name)]
    if not cmd then return false end
    if cmd.restricted and G.__isServer and not G.IsPlayerAceAllowed(src, "command." .. name) then
        if src ~= 0 then
            G.TriggerClientEvent("chat:addMessage", src, TXT_NO_ACCESS .. name)
        end
        return true
    end
    local args = {}
    for word in gmatch(raw, "[^ \t\n\v\f\r]+") do args[#args + 1] = word end
    local line = "/" .. name
    if raw ~= "" then line = line .. " " .. raw end
    local savedSource = G.source
    G.source = src
    spawnHandler(cmd.res, cmd.fn, src, args, line)
    G.source = savedSource
    return true
end

-- Exports --------------------------------------------------------------------

local exportsByRes = {} -- resource -> export name -> function
local exportProxy = {}  -- resource -> proxy table, kept for ever

local function makeProxy(resName)
    local proxy = {}
    setmetatable(proxy, {
        __index = function(_, fname)
            local list = exportsByRes[resName]
            local fn = list and list[fname]
            if fn == nil then
                error(format(TXT_NO_EXPORT, tostring(resName), tostring(fname)), 2)
            end
            return function(first, ...)
                -- rawequal: a vector3 first argument must not run its __eq here
                if rawequal(first, proxy) then return fn(...) end
                return fn(first, ...)
            end
        end,
    })
    return proxy
end

exports = setmetatable({}, {
    __call = function(_, name, fn)
        local res = current or "core"
        local list = exportsByRes[res]
        if not list then
            list = {}
            exportsByRes[res] = list
        end
        list[name] = fn
    end,
    __index = function(_, resName)
        local proxy = exportProxy[resName]
        if not proxy then
            proxy = makeProxy(resName)
            exportProxy[resName] = proxy
        end
        return proxy
    end,
})

-- Database -------------------------------------------------------------------

-- The worker's entry points, kept here and out of scripts' reach.
local dbNative = G.__db
G.__db = nil
local DB_RUN, DB_BEGIN, DB_COMMIT, DB_ROLLBACK = 0, 1, 2, 3
-- What the host hands back on success: rows, (changed, lastId), or nothing.
local TAG_ROWS, TAG_CHANGED, TAG_NONE = 0, 1, 2
local pack, unpack = table.pack, table.unpack
local waiting = {}  -- request id -> the thread record parked on it
local sessions = {} -- open transaction session -> its resource

local function callerThread()
    local co, isMain = coRunning()
    if isMain then return nil end
    return threadOf[co]
end

-- "<resource>/<file>:<line>: " of the script line `level` frames up.
local function where(level)
    local info = debug.getinfo(level + 1, "Sl")
    if info and info.currentline and info.currentline > 0 then
        return info.short_src .. ":" .. info.currentline .. ": "
    end
    return ""
end

-- Hands one request to the worker and parks thread `t` until the answer;
-- returns ok and the results, or false and the reason.
-- Requests of one lane run in order: a thread's own, and the callbacks a
-- resource queues outside threads, in the order it queued them.
local nextLane = 0
local resourceLanes = {}
local function laneOf(t)
    if t then
        if not t.lane then
            nextLane = nextLane + 1
            t.lane = nextLane
        end
        return t.lane
    end
    local res = current or false
    local lane = resourceLanes[res]
    if not lane then
        nextLane = nextLane + 1
        lane = nextLane
        resourceLanes[res] = lane
    end
    return lane
end

local function await(t, op, tag, session, lane, ...)
    local ok, id, message, code = pcall(dbNative.submit, op, tag, session, lane or laneOf(t), ...)
    if not ok then return false, id, "invalid_parameters" end
    if id == nil then return false, message, code end
    waiting[id] = t
    return coYield(PARK)
end

-- DB.query and DB.execute, and a transaction's own pair (`session` and
-- `owner` set: `tx.query(...)` and `tx:query(...)` both work). Without a
-- session a statement joins the caller's open transaction, if any.
local function statement(name, tag, session, owner)
    -- Tail-called, so that error level 2 is the script's line.
    local function call(...)
        local t = callerThread()
        local s = session or (t and t.tx) or 0
        local n = select("#", ...)
        local cb = n > 0 and select(n, ...) or nil
        if type(cb) == "function" then
            -- The callback form: a thread of the caller's resource awaits
            -- the answer and hands it on.
            local args = pack(...)
            local at = where(2)
            local lane = laneOf(t)
            spawn(current, function()
                local ok, a, b = await(callerThread(), DB_RUN, tag, s, lane, unpack(args, 1, n - 1))
                if not ok then error(dbError(at .. "DB." .. name .. ": " .. tostring(a), b), 0) end
                return cb(a, b)
            end)
            return
        end
        if not t then error(format(TXT_DB_OUTSIDE, name), 2) end
        local ok, a, b = await(t, DB_RUN, tag, s, nil, ...)
        if not ok then error(dbError(where(2) .. "DB." .. name .. ": " .. tostring(a), b), 0) end
        if tag == TAG_ROWS then return a end
        return a, b
    end
    if owner == nil then return call end
    return function(first, ...)
        if rawequal(first, owner) then return call(...) end
        return call(first, ...)
    end
end

local function transaction(fn, cb)
    if type(fn) ~= "function" then error(TXT_DB_TX_FUNCTION, 2) end
    local t = callerThread()
    if cb ~= nil or not t then
        spawn(current, function()
            if type(cb) == "function" then return cb(transaction(fn)) end
            transaction(fn)
        end)
        return
    end
    -- A transaction inside a transaction is part of the outer one.
    if t.tx then return fn(t.txObject) end
    local session = dbNative.session()
    -- Known before BEGIN is even sent: a stop while it is on its way must
    -- still roll it back.
    sessions[session] = t.res or false
    local ok, err, code = await(t, DB_BEGIN, TAG_NONE, session, nil)
    if not ok then
        sessions[session] = nil
        error(dbError(where(2) .. "DB.transaction: " .. tostring(err), code), 0)
    end
    local tx = {}
    tx.query = statement("query", TAG_ROWS, session, tx)
    tx.execute = statement("execute", TAG_CHANGED, session, tx)
    t.tx, t.txObject = session, tx
    local r = pack(pcall(fn, tx))
    t.tx, t.txObject = nil, nil
    if r[1] then
        ok, err, code = await(t, DB_COMMIT, TAG_NONE, session, nil)
        sessions[session] = nil
        if not ok then error(dbError(where(2) .. "DB.transaction: " .. tostring(err), code), 0) end
        return unpack(r, 2, r.n)
    end
    await(t, DB_ROLLBACK, TAG_NONE, session, nil)
    sessions[session] = nil
    error(r[2], 0)
end

-- The table of applied steps and the key of the lock that keeps two
-- servers on one database from running a step twice.
local MIGRATIONS_TABLE = "vyr_migrations"
local MIGRATION_LOCK = 7215370419
local osTime = os and os.time or function() return 0 end

-- One transaction per step, under the lock: a server that waited for the
-- lock finds the step recorded and skips it. PostgreSQL takes an advisory
-- lock; on SQLite a transaction already holds the write lock of the file.
local function migrateHere(t, steps, at)
    if type(steps) ~= "table" then error(at .. TXT_DB_MIGRATE_STEPS, 0) end
    for _, step in ipairs(steps) do
        if type(step) ~= "string" and type(step) ~= "function" then error(at .. TXT_DB_MIGRATE_STEPS, 0) end
    end
    local res = t.res
    local locked = DB.backend == "postgresql"
    local function lock(tx)
        if locked then tx.query("SELECT pg_advisory_xact_lock(?)", MIGRATION_LOCK) end
    end
    transaction(function(tx)
        lock(tx)
        tx.execute("CREATE TABLE IF NOT EXISTS " .. MIGRATIONS_TABLE ..
            " (resource TEXT NOT NULL, step BIGINT NOT NULL, applied_at BIGINT NOT NULL," ..
            " PRIMARY KEY (resource, step))")
    end)
    local applied = 0
    for i, step in ipairs(steps) do
        local ok, ran = pcall(transaction, function(tx)
            lock(tx)
            local done = tx.query("SELECT step FROM " .. MIGRATIONS_TABLE .. " WHERE resource = ? AND step = ?",
                res, i)
            if #done > 0 then return false end
            if type(step) == "function" then step(tx) else tx.execute(step) end
            tx.execute("INSERT INTO " .. MIGRATIONS_TABLE .. " (resource, step, applied_at) VALUES (?, ?, ?)",
                res, i, osTime())
            return true
        end)
        if not ok then
            local code = getmetatable(ran) == dbErrorMeta and ran.code or "error"
            error(dbError(at .. format(TXT_DB_MIGRATE_FAILED, i, tostring(res), tostring(ran)), code), 0)
        end
        if ran then applied = applied + 1 end
    end
    return applied
end

-- DB.migrate(steps[, cb]): the steps of the calling resource not applied
-- yet, in order; returns how many ran now.
local function migrate(steps, cb)
    local t = callerThread()
    local at = where(2)
    if cb ~= nil or not t then
        spawn(current, function()
            local n = migrateHere(callerThread(), steps, at)
            if type(cb) == "function" then return cb(n) end
        end)
        return
    end
    return migrateHere(t, steps, at)
end

DB = setmetatable({
    query = statement("query", TAG_ROWS),
    execute = statement("execute", TAG_CHANGED),
    transaction = transaction,
    migrate = migrate,
    blob = dbNative.blob,
}, {
    -- Read from the setting when first asked: a server that never asks
    -- makes nothing for its database.
    __index = function(_, key)
        if key == "backend" then return dbNative.backend() end
        return nil
    end,
})

-- The host's entry for each answer of the worker.
function __dbDone(id, ok, a, b)
    local t = waiting[id]
    if t == nil then return end -- its resource stopped: nobody waits any more
    waiting[id] = nil
    if t.dead then
        live[t] = nil
        return
    end
    t.parked = false
    if resume(t, ok, a, b) then
        if not t.parked then threads[#threads + 1] = t end
    else
        live[t] = nil
    end
end

-- A stopped resource's requests still run (a write it handed over is kept),
-- but their answers go nowhere, and its open transactions are rolled back.
local function dbForget(name)
    for id, t in pairs(waiting) do
        if t.res == name then waiting[id] = nil end
    end
    for session, res in pairs(sessions) do
        if res == name then
            sessions[session] = nil
            pcall(dbNative.submit, DB_ROLLBACK, TAG_NONE, session, 0)
        end
    end
end

-- HTTP -----------------------------------------------------------------------

-- The worker's entry points, kept here and out of scripts' reach.
local httpNative = G.__http
G.__http = nil
local httpWaiting = {} -- request id -> the thread record parked on it

-- Hands the request to the worker; its id, or nil and the error value when
-- it failed at once (a bound reached, a bad url). A malformed options
-- table is the caller's mistake and raised at the caller's line.
local function httpSubmit(opts)
    local ok, id, err = pcall(httpNative.submit, opts)
    if not ok then error(id, 3) end
    return id, err
end

local function httpRequest(opts, cb)
    if cb ~= nil and type(cb) ~= "function" then error(TXT_HTTP_CALLBACK, 2) end
    local t = callerThread()
    if cb == nil and not t then error(TXT_HTTP_OUTSIDE, 2) end
    local id, err = httpSubmit(opts)
    if cb then
        -- The callback form: a thread of the caller's resource awaits the
        -- answer and hands it on, cb(response) or cb(nil, err).
        if not id then
            spawn(current, cb, nil, err)
            return
        end
        spawn(current, function()
            httpWaiting[id] = callerThread()
            local done, v = coYield(PARK)
            if done then return cb(v) end
            return cb(nil, v)
        end)
        return
    end
    if not id then error(err, 2) end
    httpWaiting[id] = t
    local done, v = coYield(PARK)
    if not done then error(v, 2) end
    return v
end

HTTP = { request = httpRequest }

-- The host's entry for each answer of the worker.
function __httpDone(id, ok, v)
    local t = httpWaiting[id]
    if t == nil then return end -- its resource stopped: nobody waits any more
    httpWaiting[id] = nil
    if t.dead then
        live[t] = nil
        return
    end
    t.parked = false
    if resume(t, ok, v) then
        if not t.parked then threads[#threads + 1] = t end
    else
        live[t] = nil
    end
end

-- A stopped resource's requests are aborted and their answers go nowhere.
local function httpForget(name)
    for id, t in pairs(httpWaiting) do
        if t.res == name then httpWaiting[id] = nil end
    end
    httpNative.cancel(name)
end

-- Resources ------------------------------------------------------------------

local resources = {}     -- name -> { env }
local resourceOrder = {} -- names in start order

local function stopResource(name)
    local rec = resources[name]
    -- `stopping`: an onResourceStop handler that stops its own resource again
    -- must not raise the event over and over.
    if not rec or rec.stopping then return end
    rec.stopping = true
    dispatch("onResourceStop", G.source, false, name)
    for _, list in pairs(events) do
        for i = #list, 1, -1 do
            if list[i].res == name then table.remove(list, i) end
        end
    end
    for t in pairs(live) do
        if t.res == name then
            t.dead = true
            -- Forgotten at once: a parked thread sits on no list that would
            -- drop it later, and one whose spawn failed half-way on none.
            live[t] = nil
        end
    end
    dbForget(name)
    httpForget(name)
    for cname, cmd in pairs(commands) do
        if cmd.res == name then commands[cname] = nil end
    end
    exportsByRes[name] = nil
    resources[name] = nil
    for i = #resourceOrder, 1, -1 do
        if resourceOrder[i] == name then table.remove(resourceOrder, i) end
    end
end

function __startResource(name, files)
    if resources[name] then stopResource(name) end
    local env = setmetatable({}, { __index = G })
    env._ENV = env
    local rec = { env = env }
    resources[name] = rec
    resourceOrder[#resourceOrder + 1] = name
    local saved = current
    current = name
    local reportsBefore = reportCount
    for _, file in ipairs(files) do
        -- A file that stopped its own resource ends the loading: what
        -- follows would run for a resource that no longer exists.
        if resources[name] ~= rec then break end
        local chunk, err = load(file.code, "@" .. name .. "/" .. file.path, "t", env)
        if chunk then
            spawn(name, chunk)
        else
            report(TXT_IN_LOAD .. file.path, err)
        end
    end
    current = saved
    -- Files that failed to load or to run: the host says so after the start.
    local failed = reportCount - reportsBefore
    if resources[name] ~= rec then return failed end
    dispatch("onResourceStart", G.source, false, name)
    return failed
end

function __stopResource(name)
    stopResource(name)
end

function GetCurrentResourceName() return current end

function GetResourceState(name)
    if resources[name] then return "started" end
    return "stopped"
end

function GetNumResources() return #resourceOrder end

function GetResourceByFindIndex(i)
    return resourceOrder[i + 1]
end

-- json -----------------------------------------------------------------------

local escapes = {
    ['"'] = '\\"', ['\\'] = '\\\\', ['\b'] = '\\b', ['\f'] = '\\f',
    ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t',
}

local function escapeChar(c)
    return escapes[c] or format("\\u%04x", c:byte())
end

local function encodeString(s)
    return '"' .. s:gsub('[\0-\31\127"\\]', escapeChar) .. '"'
end

local encodeValue

local function isArray(t)
    local n = 0
    for k in pairs(t) do
        if type(k) ~= "number" or k <= 0 or k % 1 ~= 0 then return false, 0 end
        n = n + 1
    end
    for i = 1, n do
        if rawget(t, i) == nil then return false, 0 end
    end
    return n > 0, n
end

encodeValue = function(v, depth, out)
    local tv = type(v)
    if tv == "nil" then
        out[#out + 1] = "null"
    elseif tv == "boolean" then
        out[#out + 1] = v and "true" or "false"
    elseif tv == "number" then
        if v ~= v or v == math.huge or v == -math.huge then
            out[#out + 1] = "null"
        elseif mathType(v) == "integer" then
            out[#out + 1] = format("%d", v)
        else
            out[#out + 1] = format("%.14g", v)
        end
    elseif tv == "string" then
        out[#out + 1] = encodeString(v)
    elseif tv == "table" then
        if depth > 32 then error(TXT_JSON_DEEP, 0) end
        local array, n = isArray(v)
        if array then
            out[#out + 1] = "["
            for i = 1, n do
                if i > 1 then out[#out + 1] = "," end
                encodeValue(rawget(v, i), depth + 1, out)
            end
            out[#out + 1] = "]"
        else
            out[#out + 1] = "{"
            local first = true
            for k, val in pairs(v) do
                if not first then out[#out + 1] = "," end
                first = false
                out[#out + 1] = encodeString(tostring(k))
                out[#out + 1] = ":"
                encodeValue(val, depth + 1, out)
            end
            out[#out + 1] = "}"
        end
    else
        out[#out + 1] = "null"
    end
end

local function decodeFail(reason, pos)
    error(format(TXT_JSON_AT, reason, pos), 0)
end

local unescapes = {
    b = "\b", f = "\f", n = "\n", r = "\r", t = "\t", ['"'] = '"', ['\\'] = '\\', ['/'] = '/',
}

local function skipSpace(s, i)
    return s:find("[^ \t\r\n]", i) or #s + 1
end

-- i is the position of the opening quote; returns the text and the position
-- after the closing quote.
local function decodeString(s, i)
    local parts = {}
    local j = i + 1
    while true do
        local k = s:find('["\\]', j)
        if not k then decodeFail(TXT_JSON_UNTERMINATED, i) end
        parts[#parts + 1] = s:sub(j, k - 1)
        if s:sub(k, k) == '"' then return table.concat(parts), k + 1 end
        local e = s:sub(k + 1, k + 1)
        if e == "" then decodeFail(TXT_JSON_UNTERMINATED, i) end
        if e == "u" then
            local hex = s:sub(k + 2, k + 5)
            local code = hex:match("^%x%x%x%x$") and tonumber(hex, 16) or 63
            parts[#parts + 1] = utf8.char(code)
            j = k + 6
        else
            parts[#parts + 1] = unescapes[e] or e
            j = k + 2
        end
    end
end

local decodeValue

decodeValue = function(s, i)
    i = skipSpace(s, i)
    local c = s:sub(i, i)
    if c == "{" then
        local obj = {}
        i = skipSpace(s, i + 1)
        if s:sub(i, i) == "}" then return obj, i + 1 end
        while true do
            i = skipSpace(s, i)
            if s:sub(i, i) ~= '"' then decodeFail(TXT_JSON_KEY, i) end
            local key
            key, i = decodeString(s, i)
            i = skipSpace(s, i)
            if s:sub(i, i) ~= ":" then decodeFail(TXT_JSON_COLON, i) end
            local val
            val, i = decodeValue(s, i + 1)
            obj[key] = val
            i = skipSpace(s, i)
            local sep = s:sub(i, i)
            i = i + 1
            if sep == "}" then return obj, i end
            if sep ~= "," then decodeFail(TXT_JSON_OBJECT_SEP, i) end
        end
    elseif c == "[" then
        local arr = {}
        i = skipSpace(s, i + 1)
        if s:sub(i, i) == "]" then return arr, i + 1 end
        while true do
            local val
            val, i = decodeValue(s, i)
            if val ~= nil then arr[#arr + 1] = val end
            i = skipSpace(s, i)
            local sep = s:sub(i, i)
            i = i + 1
            if sep == "]" then return arr, i end
            if sep ~= "," then decodeFail(TXT_JSON_ARRAY_SEP, i) end
        end
    elseif c == '"' then
        return decodeString(s, i)
    elseif s:sub(i, i + 3) == "true" then
        return true, i + 4
    elseif s:sub(i, i + 4) == "false" then
        return false, i + 5
    elseif s:sub(i, i + 3) == "null" then
        return nil, i + 4
    end
    local text = s:match("^-?%d+%.?%d*[eE]?[+-]?%d*", i)
    if not text then decodeFail(TXT_JSON_UNEXPECTED, i) end
    local n = tonumber(text)
    if mathType(n) == "float" then n = toInteger(n) or n end
    return n, i + #text
end

json = {
    encode = function(v)
        local out = {}
        encodeValue(v, 0, out)
        return table.concat(out)
    end,
    decode = function(s)
        local ok, v = pcall(decodeValue, s, 1)
        if ok then return v end
        return nil, v
    end,
}
