---@meta vyr
-- Editor definitions for VYR Core server scripts (Lua 5.4).
--
-- Put this file (or the sdk folder) into the workspace library of your Lua
-- language server, e.g. in .luarc.json:
--   { "runtime.version": "Lua 5.4", "workspace.library": ["path/to/sdk"] }
-- It only declares; nothing here runs on the server.

-------------------------------------------------------------------------------
-- Types
-------------------------------------------------------------------------------

---A three-component vector. Arithmetic works component by component.
---@class vector3
---@field x number
---@field y number
---@field z number
---@operator add(vector3): vector3
---@operator sub(vector3): vector3
---@operator mul(number|vector3): vector3
---@operator div(number): vector3
---@operator unm: vector3
---@operator len: number
local vector3Methods = {}

---Returns x, y, z.
---@return number x
---@return number y
---@return number z
function vector3Methods:unpack() end

---The handle returned by AddEventHandler; give it to RemoveEventHandler.
---@class EventHandle
---@field name string the event's name

---@alias PlayerId integer a player id (1..65535); 0 stands for the console where allowed
---@alias VehicleId integer a vehicle id (1..65535)
---@alias Position vector3|{x: number, y: number, z: number}

-------------------------------------------------------------------------------
-- Globals set by the server
-------------------------------------------------------------------------------

---The source of the event or command being handled: a player id, or 0 for a
---command typed on the console. Valid until the handler's first Wait; copy
---it into a local first.
---@type integer
source = 0

-------------------------------------------------------------------------------
-- Vectors
-------------------------------------------------------------------------------

---Makes a vector; a missing component is 0.0.
---@param x? number
---@param y? number
---@param z? number
---@return vector3
function vector3(x, y, z) end

---The same function as vector3.
---@param x? number
---@param y? number
---@param z? number
---@return vector3
function vec3(x, y, z) end

---True when the value is a vector3.
---@param value any
---@return boolean
function IsVector3(value) end

-------------------------------------------------------------------------------
-- Threads
-------------------------------------------------------------------------------

---Runs fn as a thread of the current resource. It runs at once up to its
---first Wait; the server resumes it on later ticks.
---@param fn fun()
function CreateThread(fn) end

---Runs fn in a new thread once at least ms milliseconds have passed
---(at the earliest on the next tick). Returns a handle for ClearTimeout.
---@param ms integer
---@param fn fun()
---@return integer handle
function SetTimeout(ms, fn) end

---Cancels a timeout made by SetTimeout. A handle that already ran, was
---cleared or is unknown is ignored; a timer whose function is running (it
---waited inside) ends at its next Wait.
---@param handle integer
function ClearTimeout(handle) end

---Suspends the running thread for at least ms milliseconds (default 0: the
---next tick). Raises an error outside a thread or handler.
---@param ms? integer
function Wait(ms) end

---Thread helpers under their other names.
Citizen = {}

---@param fn fun()
function Citizen.CreateThread(fn) end

---@param ms? integer
function Citizen.Wait(ms) end

---@param ms integer
---@param fn fun()
---@return integer handle
function Citizen.SetTimeout(ms, fn) end

---@param handle integer
function Citizen.ClearTimeout(handle) end

---Prints its one argument to the server log.
---@param text any
function Citizen.Trace(text) end

-------------------------------------------------------------------------------
-- Events
-------------------------------------------------------------------------------

---Registers a handler; handlers run in registration order, each as a thread.
---@param name string
---@param fn fun(...)
---@return EventHandle
function AddEventHandler(name, fn) end

---Removes a handler; nil or an unknown handle is ignored.
---@param handle EventHandle|nil
function RemoveEventHandler(handle) end

---Allows clients to raise the event; with fn also registers fn as a handler.
---@param name string
---@param fn? fun(...)
---@return EventHandle|nil
function RegisterNetEvent(name, fn) end

---The same function as RegisterNetEvent.
---@param name string
---@param fn? fun(...)
---@return EventHandle|nil
function RegisterServerEvent(name, fn) end

---Raises a local event with the current source. False when a handler
---cancelled it.
---@param name string
---@param ... any
---@return boolean
function TriggerEvent(name, ...) end

---Cancels the event being handled (counts only before the handler's first Wait).
function CancelEvent() end

---True when the event being handled was cancelled.
---@return boolean
function WasEventCanceled() end

-------------------------------------------------------------------------------
-- Commands
-------------------------------------------------------------------------------

---Registers a chat and console command (name compared case-insensitively),
---replacing a command of that name; taking one from another resource is
---logged. A restricted command runs only for the console and for admins;
---others get only the client event chat:addMessage.
---@param name string
---@param fn fun(src: integer, args: string[], raw: string)
---@param restricted? boolean
function RegisterCommand(name, fn, restricted) end

---One table per registered command, each with the lower-cased name.
---@return {name: string}[]
function GetRegisteredCommands() end

-------------------------------------------------------------------------------
-- Exports and resources
-------------------------------------------------------------------------------

---Call exports(name, fn) to export fn from the current resource; index
---exports.other.name(...) or exports.other:name(...) to call another
---resource's export. A missing export raises an error. An export runs as
---the caller: inside it GetCurrentResourceName() names the calling resource,
---so take your own name once at load (local resource = GetCurrentResourceName()).
---@type table<string, table<string, function>>|fun(name: string, fn: function)
exports = {}

---The resource the running code runs as: the one whose file, thread, handler
---or command runs; inside an export, the caller. nil outside resource code.
---@return string|nil
function GetCurrentResourceName() end

---"started" or "stopped".
---@param name string
---@return "started"|"stopped"
function GetResourceState(name) end

---Number of started resources.
---@return integer
function GetNumResources() end

---Name of the started resource at zero-based position i in start order, or nil.
---@param i integer
---@return string|nil
function GetResourceByFindIndex(i) end

---Starts a resource, or restarts it when it runs. False when it cannot be loaded.
---@param name string
---@return boolean
function StartResource(name) end

---Stops a resource and deletes the vehicles it created. False when it does not run.
---@param name string
---@return boolean
function StopResource(name) end

---The whole content of a file inside a started resource's folder, or nothing
---when the name is refused or the file cannot be read.
---@param resource string
---@param file string relative path; no "..", no leading "/", no ":"
---@return string|nil
function LoadResourceFile(resource, file) end

---Replaces a file inside a started resource's folder (creating folders on the
---way) atomically. True when the file now holds the data.
---@param resource string
---@param file string relative path; no "..", no leading "/", no ":"
---@param data string
---@return boolean
function SaveResourceFile(resource, file, data) end

-------------------------------------------------------------------------------
-- JSON
-------------------------------------------------------------------------------

json = {}

---JSON text of v without whitespace. Raises an error for nesting deeper
---than 32 tables.
---@param v any
---@return string
function json.encode(v) end

---The decoded value, or nil and an error message.
---@param s string
---@return any value
---@return string|nil err
function json.decode(s) end

-------------------------------------------------------------------------------
-- Database
-------------------------------------------------------------------------------

---A parameter of a statement: nil (NULL), boolean, integer, float, string
---(UTF-8 text without zero bytes) or a blob from DB.blob (any bytes).
---@alias DbValue nil|boolean|integer|number|string|DbBlob

---Bytes marked for a BYTEA (BLOB) column; see DB.blob.
---@class DbBlob

---The error value a failed DB call raises. It reads as its message
---(tostring, .., string methods); `code` is the same on SQLite and
---PostgreSQL.
---@class DbError
---@field message string "DB.query: <what failed>: <the database's message>"
---@field code "unique_violation"|"not_null_violation"|"foreign_key_violation"|"check_violation"|"syntax_error"|"undefined_table"|"undefined_column"|"duplicate_table"|"out_of_range"|"invalid_text"|"invalid_parameters"|"transaction"|"connection"|"timeout"|"busy"|"error"

---One row: column name (lower case) -> value. NULL columns are absent (read as nil);
---integers are Lua integers, BOOLEAN columns booleans, blobs strings.
---@alias DbRow table<string, boolean|integer|number|string>

---The handle a DB.transaction function receives: the same calls as DB,
---bound to the transaction (`tx.query(...)` and `tx:query(...)` both work).
---@class DbTransaction
---@field query fun(sql: string, ...: DbValue): DbRow[]
---@field execute fun(sql: string, ...: DbValue): integer, integer|nil

---The server's database (the `database` key of server.cfg: a SQLite file,
---or a PostgreSQL server). Inside a thread or handler a call suspends only
---that thread until the answer comes; outside one, give a callback as the
---last argument. Every `?` in the text is one parameter (or `$1`, `$2`,
---...), always bound, never pasted into the SQL. A failure raises a DbError
---in the calling thread.
---@class DBGlobal
---@field backend "sqlite"|"postgresql" the engine the `database` setting names
DB = {}

---Runs one statement and returns its rows.
---@param sql string
---@param ... DbValue|fun(rows: DbRow[]) parameters, then an optional callback
---@return DbRow[] rows
function DB.query(sql, ...) end

---Runs one statement and returns the number of rows it inserted, updated or
---deleted, and lastId: the `id` column of the last row RETURNING gave back
---(the same on both engines), else the new row's id where the engine knows
---it (SQLite after a plain INSERT), else nil.
---@param sql string
---@param ... DbValue|fun(changed: integer, lastId: integer|nil) parameters, then an optional callback
---@return integer changed
---@return integer|nil lastId
function DB.execute(sql, ...) end

---Runs fn(tx) as one transaction: everything it did is kept when it returns
---(DB.transaction then returns fn's results), and nothing when it raises
---(the error is raised again) or when one of its statements failed. A
---transaction holds a connection while open: keep it short.
---@param fn fun(tx: DbTransaction): ...
---@param callback? fun(...) outside a thread: receives fn's results
---@return ...
function DB.transaction(fn, callback) end

---Marks bytes as a blob, for BYTEA columns (on both engines).
---@param bytes string
---@return DbBlob
function DB.blob(bytes) end

---Runs, in order, the steps of the calling resource not applied yet, each
---in its own transaction, and records them in the table vyr_migrations.
---Returns how many ran now. Never change a step that may have run; add new
---ones at the end. A failed step raises a DbError; the ones before it stay.
---@param steps (string|fun(tx: DbTransaction))[]
---@param callback? fun(applied: integer) outside a thread
---@return integer applied
function DB.migrate(steps, callback) end

-------------------------------------------------------------------------------
-- HTTP
-------------------------------------------------------------------------------

---What HTTP.request sends. Only `url` is required.
---@class HttpOptions
---@field url string http:// or https:// only
---@field method? string any verb; default "GET" (upper-cased)
---@field headers? table<string, string|number> request headers, name -> value
---@field body? string the request body, any bytes; no Content-Type is added for you
---@field timeout? number seconds for the whole exchange, redirects included; default 30, at most 300
---@field maxBytes? integer largest answer (headers and body) accepted; default 4 MiB, at most 256 MiB
---@field followRedirects? boolean default true, at most 5 in a row

---An answer: any status, 404 and 500 included, is an answer, not an error.
---@class HttpResponse
---@field status integer
---@field body string
---@field headers table<string, string> names lower-cased; repeated headers joined by ", "
---@field url string the address that answered, after redirects

---Why a request got no answer. tostring(err) is the message.
---@class HttpError
---@field message string a readable message (Russian)
---@field code "timeout"|"dns"|"connect"|"tls"|"too_large"|"http_version"|"redirects"|"network"|"cancelled"|"limit"|"bad_request"|"unsupported"|"failed"

---Outbound HTTP. Requests run on a worker of their own: the server keeps
---ticking however slow the other side is. Certificates are always verified.
HTTP = {}

---Sends one request. Inside a thread or handler the call suspends only that
---thread and returns the answer, or raises an HttpError (catch it with
---pcall). Outside one, give a callback: it runs later as a thread of the
---resource with (response) or (nil, err). A resource that stops cancels
---its requests; their callbacks never run.
---@param opts HttpOptions
---@param callback? fun(response: HttpResponse|nil, err: HttpError|nil)
---@return HttpResponse
function HTTP.request(opts, callback) end

-------------------------------------------------------------------------------
-- General natives
-------------------------------------------------------------------------------

---Writes one log entry: the values as tostring gives them, two blanks apart,
---with ^0..^9 colour marks removed. Line breaks in the text continue the
---entry on further lines, without a time stamp.
---@param ... any
function print(...) end

---Milliseconds since the script host started.
---@return integer
function GetGameTimer() end

---The case-insensitive model hash of a name, as a signed 32-bit integer.
---@param text string
---@return integer
function GetHashKey(text) end

---A configuration value from server.cfg, or default (empty) when the key is absent.
---@param name string
---@param default? string
---@return string
function GetConvar(name, default) end

---Runs a console command line now, as if typed by the operator.
---@param line string
function ExecuteCommand(line) end

-------------------------------------------------------------------------------
-- Players
-------------------------------------------------------------------------------

---Ids of the players in the game (not those still loading), ascending.
---@return PlayerId[]
function GetPlayers() end

---Number of connected players, loading ones included.
---@return integer
function GetNumPlayers() end

---@param id PlayerId
---@return string|nil
function GetPlayerName(id) end

---The player's IPv4 address as dotted text, without port.
---@param id PlayerId
---@return string|nil
function GetPlayerEndpoint(id) end

---Milliseconds since the player's connection last received anything (0 when no such player).
---@param id PlayerId
---@return integer
function GetPlayerPing(id) end

---@param id PlayerId
---@return vector3|nil
function GetPlayerPosition(id) end

---The same function as GetPlayerPosition (takes a player id).
---@param id PlayerId
---@return vector3|nil
function GetEntityCoords(id) end

---@param id PlayerId
---@return number
function GetPlayerHeading(id) end

---@param id PlayerId
---@return integer health
---@return integer armour
function GetPlayerHealth(id) end

---The vehicle the player reports (0 for none) and the seat (-1 driver, -2 none).
---@param id PlayerId
---@return VehicleId vehicle
---@return integer seat
function GetPlayerVehicle(id) end

---@param id PlayerId
---@return integer
function GetPlayerWeapon(id) end

---@param id PlayerId
---@return integer
function GetPlayerModel(id) end

---@param id PlayerId
---@return boolean
function IsPlayerDead(id) end

---Moves the player (also accepts id, x, y, z, heading).
---@param id PlayerId
---@param position Position|number
---@param heading? number
---@overload fun(id: PlayerId, x: number, y: number, z: number, heading?: number)
function SetPlayerPosition(id, position, heading) end

---Sets health (0..1000) and armour (0..100) on the player's client.
---@param id PlayerId
---@param health integer
---@param armour? integer
function SetPlayerHealth(id, health, armour) end

---Puts the player into a vehicle seat (-1 driver).
---@param id PlayerId
---@param vehicle VehicleId
---@param seat? integer
function PutPlayerInVehicle(id, vehicle, seat) end

---Disconnects the player with a reason (default "кик").
---@param id PlayerId
---@param reason? string
function DropPlayer(id, reason) end

---Grants or takes admin rights (until the player leaves).
---@param id PlayerId
---@param admin boolean
function SetPlayerAdmin(id, admin) end

---True for the console (0) and for admins; the permission name is not checked.
---@param id PlayerId
---@param permission? string
---@return boolean
function IsPlayerAceAllowed(id, permission) end

---The same function as IsPlayerAceAllowed.
---@param id PlayerId
---@param permission? string
---@return boolean
function IsPlayerAdmin(id, permission) end

---Sends a client event to one player, or to all with -1. Arguments: nil,
---booleans, numbers, strings and tables (at most 255 values, 16 levels).
---@param name string
---@param target PlayerId|-1
---@param ... any
function TriggerClientEvent(name, target, ...) end

---Sends one chat line to one player, or to all with -1.
---@param target PlayerId|-1
---@param text string
function SendChatMessage(target, text) end

-------------------------------------------------------------------------------
-- Vehicles
-------------------------------------------------------------------------------

---Creates a vehicle owned by the current resource; 0 when the server holds
---4000 vehicles already. Also accepts model, x, y, z, heading, ...
---@param model string|integer model name or hash
---@param position Position|number
---@param heading? number
---@param color1? integer
---@param color2? integer
---@param plate? string at most 8 bytes are kept
---@return VehicleId|0
---@overload fun(model: string|integer, x: number, y: number, z: number, heading?: number, color1?: integer, color2?: integer, plate?: string): integer
function CreateVehicle(model, position, heading, color1, color2, plate) end

---@param id VehicleId
function DeleteVehicle(id) end

---@param id VehicleId
---@return boolean
function DoesVehicleExist(id) end

---@param id VehicleId
---@return vector3|nil position
---@return number|nil heading
function GetVehiclePosition(id) end

---Also accepts id, x, y, z, heading.
---@param id VehicleId
---@param position Position|number
---@param heading? number
---@overload fun(id: VehicleId, x: number, y: number, z: number, heading?: number)
function SetVehiclePosition(id, position, heading) end

---@param id VehicleId
---@return integer
function GetVehicleModel(id) end

---The driving player's id, or 0.
---@param id VehicleId
---@return PlayerId|0
function GetVehicleDriver(id) end

---All vehicle ids, ascending.
---@return VehicleId[]
function GetAllVehicles() end

-------------------------------------------------------------------------------
-- World
-------------------------------------------------------------------------------

---Sets the world clock (hour 0..23, minute 0..59) for everybody.
---@param hour integer
---@param minute? integer
function SetWorldTime(hour, minute) end

---@return integer hour
---@return integer minute
function GetWorldTime() end

---Sets the weather (any name, e.g. "CLEAR", "RAIN") for everybody.
---@param name string
function SetWeather(name) end

---@return string
function GetWeather() end
