// The server natives: plain Lua globals through which scripts read and change
// players, vehicles, the world, chat, client events, settings and resources.
//
// Several natives call back into Lua while they run (tostring metamethods,
// the global vector3, GetCurrentResourceName, console commands, resource
// start and stop, playerDropped handlers). Any of those may remove players or
// vehicles; their records stay valid until the server's safe point, after
// the native has returned, so a record a native holds never dangles (it may
// only be gone from the tables by then).
#include <lua.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

#include "net/bytes.h"
#include "net/protocol.h"
#include "script/host.h"
#include "script/host_internal.h"
#include "script/luaargs.h"
#include "script/resource_files.h"
#include "server/game_port.h"
#include "util/log.h"
#include "util/text.h"

namespace vyr {

namespace {

// --- argument and result helpers ---------------------------------------------

GamePort& gameOf(lua_State* L) { return ScriptHost::of(L).game(); }

// The caller's time of the entry that is running this native.
double nowOf(lua_State* L) { return ScriptHost::of(L).now(); }

// Text arguments end at their first zero byte.
std::string checkText(lua_State* L, int arg) { return std::string(luaL_checkstring(L, arg)); }

std::string optText(lua_State* L, int arg, const char* def) {
    return std::string(luaL_optstring(L, arg, def));
}

// The low 32 bits of an integer, read as signed (how scripts see hashes,
// models and weapons, and how health and colours are taken).
int32_t low32(lua_Integer v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

int checkId(lua_State* L, int arg) { return static_cast<int>(low32(luaL_checkinteger(L, arg))); }

void pushSigned32(lua_State* L, uint32_t v) {
    lua_pushinteger(L, static_cast<lua_Integer>(static_cast<int32_t>(v)));
}

// Whole milliseconds of a span in seconds, cut toward zero; a span that is
// not a finite number (a broken injected clock) reads as 0.
lua_Integer wholeMs(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    if (!std::isfinite(ms)) return 0;
    if (ms >= 9.2e18) return INT64_MAX;
    if (ms <= -9.2e18) return INT64_MIN;
    return static_cast<lua_Integer>(ms);
}

// A number argument cut toward zero to its low 32 bits. fmod is exact, so
// this holds for any finite double; integers keep all their bits.
uint32_t modelFromNumber(lua_State* L, int arg) {
    if (lua_isinteger(L, arg)) return static_cast<uint32_t>(lua_tointeger(L, arg));
    const double d = std::trunc(luaL_checknumber(L, arg));
    if (!std::isfinite(d)) return 0;
    double m = std::fmod(d, 4294967296.0);
    if (m < 0) m += 4294967296.0;
    return static_cast<uint32_t>(m);
}

// Calls the global vector3(x, y, z) and leaves its result on the stack.
void pushVector3(lua_State* L, const Vec3& v) {
    lua_getglobal(L, "vector3");
    lua_pushnumber(L, v.x);
    lua_pushnumber(L, v.y);
    lua_pushnumber(L, v.z);
    lua_call(L, 3, 1);
}

// Positions and headings go to game clients as 32-bit floats, and a client
// handed NaN or an infinity may crash (the server's own wire reader turns
// them into 0 for that reason). So a number that is not finite, or too large
// for a float (it would arrive as an infinity), is an argument error like
// any other bad argument, raised before anything changes.
float finiteFloat(lua_State* L, int arg, lua_Number n) {
    if (!std::isfinite(n) || std::fabs(n) > static_cast<lua_Number>(FLT_MAX))
        luaL_argerror(L, arg, "число должно быть конечным (не NaN и не бесконечность)");
    return static_cast<float>(n);
}

float checkFloat(lua_State* L, int arg) { return finiteFloat(L, arg, luaL_checknumber(L, arg)); }

float optFloat(lua_State* L, int arg, lua_Number def) {
    return finiteFloat(L, arg, luaL_optnumber(L, arg, def));
}

float tableCoord(lua_State* L, int table, const char* field) {
    lua_getfield(L, table, field);  // normal access: __index is honoured
    int isNum = 0;
    const lua_Number n = lua_tonumberx(L, -1, &isNum);
    lua_pop(L, 1);
    return isNum ? finiteFloat(L, table, n) : 0.0f;
}

// Reads a position at argument 2: a table with x, y, z, or three numbers at
// 2..4. Returns the index of the argument that follows the position.
int readPosition(lua_State* L, Vec3& out) {
    if (lua_istable(L, 2)) {
        out.x = tableCoord(L, 2, "x");
        out.y = tableCoord(L, 2, "y");
        out.z = tableCoord(L, 2, "z");
        return 3;
    }
    out.x = checkFloat(L, 2);
    out.y = checkFloat(L, 3);
    out.z = checkFloat(L, 4);
    return 5;
}

// Removes colour marks: "^" followed by a digit; any other "^" stays.
std::string stripColours(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '^' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
            ++i;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// --- general -------------------------------------------------------------------

int l_print(lua_State* L) {
    const int n = lua_gettop(L);
    std::string text;
    for (int i = 1; i <= n; ++i) {
        size_t len = 0;
        const char* s = luaL_tolstring(L, i, &len);
        if (i > 1) text += "  ";
        text.append(s, len);
        lua_pop(L, 1);
    }
    logf("%s", stripColours(text).c_str());
    return 0;
}

// __reportError(resource, text): a script error (the prelude's report),
// written as print writes it, but within a log budget per resource, so that
// a loop that fails a hundred thousand times costs a few lines and a count.
int l_reportError(lua_State* L) {
    size_t nameLength = 0;
    size_t textLength = 0;
    const char* name = luaL_checklstring(L, 1, &nameLength);
    const char* text = luaL_checklstring(L, 2, &textLength);
    const std::string resource(name, nameLength);
    // errors of resource <name>
    logLimited("ошибки ресурса " + resource, ScriptHost::of(L).now(), stripColours(std::string(text, textLength)));
    return 0;
}

int l_GetGameTimer(lua_State* L) {
    // On the caller's clock (the server's, injectable) from the host's start.
    const ScriptHost& host = ScriptHost::of(L);
    lua_pushinteger(L, wholeMs(host.now() - host.startSeconds()));
    return 1;
}

int l_GetHashKey(lua_State* L) {
    pushSigned32(L, joaat(checkText(L, 1)));
    return 1;
}

int l_GetConvar(lua_State* L) {
    const std::string name = checkText(L, 1);
    const std::string def = optText(L, 2, "");
    const std::string value = gameOf(L).setting(name, def);
    lua_pushlstring(L, value.data(), value.size());
    return 1;
}

int l_ExecuteCommand(lua_State* L) {
    const std::string line = checkText(L, 1);
    gameOf(L).executeCommand(line, nowOf(L));
    return 0;
}

int l_StartResource(lua_State* L) {
    const std::string name = checkText(L, 1);
    lua_pushboolean(L, gameOf(L).startResource(name, nowOf(L)) ? 1 : 0);
    return 1;
}

int l_StopResource(lua_State* L) {
    const std::string name = checkText(L, 1);
    lua_pushboolean(L, gameOf(L).stopResource(name, nowOf(L)) ? 1 : 0);
    return 1;
}

// --- players -------------------------------------------------------------------

int l_GetPlayers(lua_State* L) {
    lua_newtable(L);
    lua_Integer i = 0;
    for (const uint16_t id : gameOf(L).joinedPlayers()) {
        lua_pushinteger(L, id);
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

int l_GetNumPlayers(lua_State* L) {
    lua_pushinteger(L, static_cast<lua_Integer>(gameOf(L).playerCount()));
    return 1;
}

int l_GetPlayerName(lua_State* L) {
    std::string name;
    if (!gameOf(L).playerName(checkId(L, 1), name)) return 0;
    lua_pushlstring(L, name.data(), name.size());
    return 1;
}

int l_GetPlayerEndpoint(lua_State* L) {
    std::string ip;
    if (!gameOf(L).playerEndpoint(checkId(L, 1), ip)) return 0;
    lua_pushlstring(L, ip.data(), ip.size());
    return 1;
}

int l_GetPlayerPing(lua_State* L) {
    PlayerFacts p;
    if (!gameOf(L).player(checkId(L, 1), p)) {
        lua_pushinteger(L, 0);
        return 1;
    }
    lua_pushinteger(L, wholeMs(nowOf(L) - p.lastHeardSeconds));
    return 1;
}

int l_GetPlayerPosition(lua_State* L) {
    PlayerFacts p;
    if (!gameOf(L).player(checkId(L, 1), p)) return 0;
    pushVector3(L, p.position);
    return 1;
}

int l_GetPlayerHeading(lua_State* L) {
    PlayerFacts p;
    const bool found = gameOf(L).player(checkId(L, 1), p);
    lua_pushnumber(L, found ? p.heading : 0.0);
    return 1;
}

int l_GetPlayerHealth(lua_State* L) {
    PlayerFacts p;
    const bool found = gameOf(L).player(checkId(L, 1), p);
    lua_pushinteger(L, found ? p.health : 0);
    lua_pushinteger(L, found ? p.armour : 0);
    return 2;
}

int l_GetPlayerVehicle(lua_State* L) {
    PlayerFacts p;
    const bool found = gameOf(L).player(checkId(L, 1), p);
    lua_pushinteger(L, found ? p.vehicleId : 0);
    lua_pushinteger(L, found ? p.seat : -2);
    return 2;
}

int l_GetPlayerWeapon(lua_State* L) {
    PlayerFacts p;
    const bool found = gameOf(L).player(checkId(L, 1), p);
    pushSigned32(L, found ? p.weapon : 0);
    return 1;
}

int l_GetPlayerModel(lua_State* L) {
    PlayerFacts p;
    const bool found = gameOf(L).player(checkId(L, 1), p);
    pushSigned32(L, found ? p.model : 0);
    return 1;
}

int l_IsPlayerDead(lua_State* L) {
    PlayerFacts p;
    const bool found = gameOf(L).player(checkId(L, 1), p);
    lua_pushboolean(L, found && (p.status & 0x20) != 0);
    return 1;
}

int l_SetPlayerPosition(lua_State* L) {
    const int id = checkId(L, 1);
    Vec3 pos;
    // The position is read first (it may call __index) and its errors are
    // raised whether or not the player exists.
    const int headingArg = readPosition(L, pos);
    PlayerFacts p;
    if (!gameOf(L).player(id, p)) {
        optFloat(L, headingArg, 0.0);
        return 0;
    }
    const float heading = optFloat(L, headingArg, p.heading);
    gameOf(L).setPlayerPosition(p.id, pos, heading);
    return 0;
}

int l_SetPlayerHealth(lua_State* L) {
    const int id = checkId(L, 1);
    const lua_Integer health = luaL_checkinteger(L, 2);
    PlayerFacts p;
    if (!gameOf(L).player(id, p)) return 0;
    const lua_Integer armour = luaL_optinteger(L, 3, p.armour);
    int32_t h = low32(health);
    int32_t a = low32(armour);
    h = h < 0 ? 0 : (h > 1000 ? 1000 : h);
    a = a < 0 ? 0 : (a > 100 ? 100 : a);
    gameOf(L).setPlayerHealth(p.id, static_cast<uint16_t>(h), static_cast<uint8_t>(a));
    return 0;
}

int l_DropPlayer(lua_State* L) {
    const int id = checkId(L, 1);
    const std::string reason = optText(L, 2, "кик");
    gameOf(L).kickPlayer(id, reason, nowOf(L));
    return 0;
}

int l_SetPlayerAdmin(lua_State* L) {
    const int id = checkId(L, 1);
    const bool flag = lua_toboolean(L, 2) != 0;
    gameOf(L).setPlayerAdmin(id, flag);
    return 0;
}

int l_IsPlayerAceAllowed(lua_State* L) {
    // Only the id 0 itself stands for the console: an id that merely wraps to
    // 0 in 16 bits must not pass as the operator.
    const lua_Integer id = luaL_checkinteger(L, 1);
    if (id == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    PlayerFacts p;
    const bool found = gameOf(L).player(static_cast<int>(low32(id)), p);
    lua_pushboolean(L, found && p.admin);
    return 1;
}

int l_TriggerClientEvent(lua_State* L) {
    const std::string name = checkText(L, 1);
    const int target = checkId(L, 2);
    ByteWriter args;
    luaWriteArgs(L, 3, args);
    gameOf(L).sendClientEvent(target, name, args);
    return 0;
}

int l_SendChatMessage(lua_State* L) {
    const int target = checkId(L, 1);
    const std::string text = checkText(L, 2);
    gameOf(L).sendChat(target, text);
    return 0;
}

// --- vehicles ------------------------------------------------------------------

int l_CreateVehicle(lua_State* L) {
    uint32_t model;
    if (lua_type(L, 1) == LUA_TSTRING) {
        model = joaat(checkText(L, 1));
    } else {
        model = modelFromNumber(L, 1);
    }
    Vec3 pos;
    const int next = readPosition(L, pos);
    const float heading = optFloat(L, next, 0.0);
    const int color1 = low32(luaL_optinteger(L, next + 1, 0));
    const int color2 = low32(luaL_optinteger(L, next + 2, 0));
    const std::string plate = optText(L, next + 3, "");

    // The vehicle belongs to the resource whose code is running, so stopping
    // that resource removes it; code outside any resource owns nothing.
    std::string owner;
    lua_getglobal(L, "GetCurrentResourceName");
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
    } else {
        lua_call(L, 0, 1);
        if (lua_isstring(L, -1)) owner = lua_tostring(L, -1);
        lua_pop(L, 1);
    }

    lua_pushinteger(L, gameOf(L).createVehicle(model, pos, heading, color1, color2, plate, owner));
    return 1;
}

int l_DeleteVehicle(lua_State* L) {
    gameOf(L).deleteVehicle(checkId(L, 1));
    return 0;
}

int l_DoesVehicleExist(lua_State* L) {
    VehicleFacts v;
    lua_pushboolean(L, gameOf(L).vehicle(checkId(L, 1), v));
    return 1;
}

int l_GetVehiclePosition(lua_State* L) {
    VehicleFacts v;
    if (!gameOf(L).vehicle(checkId(L, 1), v)) return 0;
    pushVector3(L, v.position);
    lua_pushnumber(L, v.heading);
    return 2;
}

int l_SetVehiclePosition(lua_State* L) {
    const int id = checkId(L, 1);
    Vec3 pos;
    const int next = readPosition(L, pos);
    const float heading = optFloat(L, next, 0.0);
    gameOf(L).setVehiclePosition(id, pos, heading);
    return 0;
}

int l_GetVehicleModel(lua_State* L) {
    VehicleFacts v;
    const bool found = gameOf(L).vehicle(checkId(L, 1), v);
    pushSigned32(L, found ? v.model : 0);
    return 1;
}

int l_GetVehicleDriver(lua_State* L) {
    VehicleFacts v;
    const bool found = gameOf(L).vehicle(checkId(L, 1), v);
    lua_pushinteger(L, found ? v.driver : 0);
    return 1;
}

int l_GetAllVehicles(lua_State* L) {
    lua_newtable(L);
    lua_Integer i = 0;
    for (const uint16_t id : gameOf(L).vehicleIds()) {
        lua_pushinteger(L, id);
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

int l_PutPlayerInVehicle(lua_State* L) {
    const int id = checkId(L, 1);
    const int vehicleId = checkId(L, 2);
    const lua_Integer seat = luaL_optinteger(L, 3, -1);
    gameOf(L).putPlayerInVehicle(id, vehicleId, static_cast<int8_t>(static_cast<uint8_t>(seat)));
    return 0;
}

// --- world ---------------------------------------------------------------------

int l_SetWorldTime(lua_State* L) {
    const int hour = low32(luaL_checkinteger(L, 1));
    const int minute = low32(luaL_optinteger(L, 2, 0));
    const std::string weather = gameOf(L).world().weather;
    gameOf(L).setWorld(hour, minute, weather);
    return 0;
}

int l_GetWorldTime(lua_State* L) {
    const WorldFacts world = gameOf(L).world();
    lua_pushinteger(L, world.hour);
    lua_pushinteger(L, world.minute);
    return 2;
}

int l_SetWeather(lua_State* L) {
    const std::string name = checkText(L, 1);
    const WorldFacts world = gameOf(L).world();
    gameOf(L).setWorld(world.hour, world.minute, name);
    return 0;
}

int l_GetWeather(lua_State* L) {
    const std::string weather = gameOf(L).world().weather;
    lua_pushlstring(L, weather.data(), weather.size());
    return 1;
}

const luaL_Reg kNatives[] = {
    {"print", l_print},
    {"__reportError", l_reportError},
    {"GetGameTimer", l_GetGameTimer},
    {"GetHashKey", l_GetHashKey},
    {"GetPlayers", l_GetPlayers},
    {"GetNumPlayers", l_GetNumPlayers},
    {"GetPlayerName", l_GetPlayerName},
    {"GetPlayerEndpoint", l_GetPlayerEndpoint},
    {"GetPlayerPing", l_GetPlayerPing},
    {"GetPlayerPosition", l_GetPlayerPosition},
    {"GetEntityCoords", l_GetPlayerPosition},
    {"GetPlayerHeading", l_GetPlayerHeading},
    {"GetPlayerHealth", l_GetPlayerHealth},
    {"GetPlayerVehicle", l_GetPlayerVehicle},
    {"GetPlayerWeapon", l_GetPlayerWeapon},
    {"GetPlayerModel", l_GetPlayerModel},
    {"IsPlayerDead", l_IsPlayerDead},
    {"SetPlayerPosition", l_SetPlayerPosition},
    {"SetPlayerHealth", l_SetPlayerHealth},
    {"DropPlayer", l_DropPlayer},
    {"SetPlayerAdmin", l_SetPlayerAdmin},
    {"IsPlayerAceAllowed", l_IsPlayerAceAllowed},
    {"IsPlayerAdmin", l_IsPlayerAceAllowed},
    {"TriggerClientEvent", l_TriggerClientEvent},
    {"SendChatMessage", l_SendChatMessage},
    {"CreateVehicle", l_CreateVehicle},
    {"DeleteVehicle", l_DeleteVehicle},
    {"DoesVehicleExist", l_DoesVehicleExist},
    {"GetVehiclePosition", l_GetVehiclePosition},
    {"SetVehiclePosition", l_SetVehiclePosition},
    {"GetVehicleModel", l_GetVehicleModel},
    {"GetVehicleDriver", l_GetVehicleDriver},
    {"GetAllVehicles", l_GetAllVehicles},
    {"PutPlayerInVehicle", l_PutPlayerInVehicle},
    {"SetWorldTime", l_SetWorldTime},
    {"GetWorldTime", l_GetWorldTime},
    {"SetWeather", l_SetWeather},
    {"GetWeather", l_GetWeather},
    {"GetConvar", l_GetConvar},
    {"ExecuteCommand", l_ExecuteCommand},
    {"StartResource", l_StartResource},
    {"StopResource", l_StopResource},
    {"LoadResourceFile", l_LoadResourceFile},
    {"SaveResourceFile", l_SaveResourceFile},
    {nullptr, nullptr},
};

}  // namespace

void registerNatives(lua_State* L, ScriptHost& host) {
    *static_cast<ScriptHost**>(lua_getextraspace(L)) = &host;
    lua_pushglobaltable(L);
    luaL_setfuncs(L, kNatives, 0);
    lua_pop(L, 1);
}

}  // namespace vyr
