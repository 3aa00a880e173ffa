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
#include "server/outgoing.h"
#include "server/server.h"
#include "util/log.h"
#include "util/text.h"

namespace vyr {

namespace {

// --- argument and result helpers ---------------------------------------------

Server& serverOf(lua_State* L) { return ScriptHost::of(L).server(); }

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
    Server& server = serverOf(L);
    server.settingsReadByScripts.insert(name);
    const std::string value = server.config.get(name, def);
    lua_pushlstring(L, value.data(), value.size());
    return 1;
}

int l_ExecuteCommand(lua_State* L) {
    const std::string line = checkText(L, 1);
    serverOf(L).consoleCommand(line, nowOf(L));
    return 0;
}

int l_StartResource(lua_State* L) {
    const std::string name = checkText(L, 1);
    lua_pushboolean(L, serverOf(L).startResource(name, nowOf(L)) ? 1 : 0);
    return 1;
}

int l_StopResource(lua_State* L) {
    const std::string name = checkText(L, 1);
    lua_pushboolean(L, serverOf(L).stopResource(name, nowOf(L)) ? 1 : 0);
    return 1;
}

// --- players -------------------------------------------------------------------

int l_GetPlayers(lua_State* L) {
    lua_newtable(L);
    lua_Integer i = 0;
    for (Player* p : serverOf(L).playerList()) {
        if (!p->joined) continue;
        lua_pushinteger(L, p->id);
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

int l_GetNumPlayers(lua_State* L) {
    lua_pushinteger(L, static_cast<lua_Integer>(serverOf(L).players.size()));
    return 1;
}

int l_GetPlayerName(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    if (!p) return 0;
    lua_pushlstring(L, p->name.data(), p->name.size());
    return 1;
}

int l_GetPlayerEndpoint(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    if (!p) return 0;
    const std::string ip = p->conn.address.ipString();
    lua_pushlstring(L, ip.data(), ip.size());
    return 1;
}

int l_GetPlayerPing(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    if (!p) {
        lua_pushinteger(L, 0);
        return 1;
    }
    lua_pushinteger(L, wholeMs(nowOf(L) - p->conn.lastRecvTime));
    return 1;
}

int l_GetPlayerPosition(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    if (!p) return 0;
    const Vec3 pos = p->state.position;
    pushVector3(L, pos);
    return 1;
}

int l_GetPlayerHeading(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    lua_pushnumber(L, p ? p->state.heading : 0.0);
    return 1;
}

int l_GetPlayerHealth(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    lua_pushinteger(L, p ? p->state.health : 0);
    lua_pushinteger(L, p ? p->state.armour : 0);
    return 2;
}

int l_GetPlayerVehicle(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    lua_pushinteger(L, p ? p->state.vehicleId : 0);
    lua_pushinteger(L, p ? p->state.seat : -2);
    return 2;
}

int l_GetPlayerWeapon(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    pushSigned32(L, p ? p->state.weapon : 0);
    return 1;
}

int l_GetPlayerModel(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    pushSigned32(L, p ? p->appearance.model : 0);
    return 1;
}

int l_IsPlayerDead(lua_State* L) {
    Player* p = serverOf(L).player(checkId(L, 1));
    lua_pushboolean(L, p && (p->state.status & 0x20) != 0);
    return 1;
}

int l_SetPlayerPosition(lua_State* L) {
    const int id = checkId(L, 1);
    Vec3 pos;
    // The position is read first (it may call __index) and its errors are
    // raised whether or not the player exists.
    const int headingArg = readPosition(L, pos);
    Player* p = serverOf(L).player(id);
    if (!p) {
        optFloat(L, headingArg, 0.0);
        return 0;
    }
    const float heading = optFloat(L, headingArg, p->state.heading);
    serverOf(L).sendTo(p->id, setPositionMessage(pos, heading));
    p->state.position = pos;
    return 0;
}

int l_SetPlayerHealth(lua_State* L) {
    const int id = checkId(L, 1);
    const lua_Integer health = luaL_checkinteger(L, 2);
    Player* p = serverOf(L).player(id);
    if (!p) return 0;
    const lua_Integer armour = luaL_optinteger(L, 3, p->state.armour);
    int32_t h = low32(health);
    int32_t a = low32(armour);
    h = h < 0 ? 0 : (h > 1000 ? 1000 : h);
    a = a < 0 ? 0 : (a > 100 ? 100 : a);
    serverOf(L).sendTo(p->id, setHealthMessage(static_cast<uint16_t>(h), static_cast<uint8_t>(a)));
    return 0;
}

int l_DropPlayer(lua_State* L) {
    const int id = checkId(L, 1);
    const std::string reason = optText(L, 2, "кик");
    Player* p = serverOf(L).player(id);
    if (!p) return 0;
    serverOf(L).kick(p->id, reason, nowOf(L));
    return 0;
}

int l_SetPlayerAdmin(lua_State* L) {
    const int id = checkId(L, 1);
    const bool flag = lua_toboolean(L, 2) != 0;
    if (Player* p = serverOf(L).player(id)) p->admin = flag;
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
    Player* p = serverOf(L).player(static_cast<int>(low32(id)));
    lua_pushboolean(L, p && p->admin);
    return 1;
}

int l_TriggerClientEvent(lua_State* L) {
    const std::string name = checkText(L, 1);
    const int target = checkId(L, 2);
    ByteWriter args;
    luaWriteArgs(L, 3, args);
    serverOf(L).sendClientEvent(target, name, args);
    return 0;
}

int l_SendChatMessage(lua_State* L) {
    const int target = checkId(L, 1);
    const std::string text = checkText(L, 2);
    serverOf(L).sendChat(target, text);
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

    lua_pushinteger(L, serverOf(L).createVehicle(model, pos, heading, color1, color2, plate, owner));
    return 1;
}

int l_DeleteVehicle(lua_State* L) {
    serverOf(L).deleteVehicle(static_cast<unsigned short>(checkId(L, 1)));
    return 0;
}

int l_DoesVehicleExist(lua_State* L) {
    lua_pushboolean(L, serverOf(L).vehicle(checkId(L, 1)) != nullptr);
    return 1;
}

int l_GetVehiclePosition(lua_State* L) {
    Vehicle* v = serverOf(L).vehicle(checkId(L, 1));
    if (!v) return 0;
    const Vec3 pos = v->state.position;
    const float heading = v->state.rotation.z;
    pushVector3(L, pos);
    lua_pushnumber(L, heading);
    return 2;
}

int l_SetVehiclePosition(lua_State* L) {
    const int id = checkId(L, 1);
    Vec3 pos;
    const int next = readPosition(L, pos);
    const float heading = optFloat(L, next, 0.0);
    serverOf(L).setVehiclePos(static_cast<unsigned short>(id), pos, heading);
    return 0;
}

int l_GetVehicleModel(lua_State* L) {
    Vehicle* v = serverOf(L).vehicle(checkId(L, 1));
    pushSigned32(L, v ? v->model : 0);
    return 1;
}

int l_GetVehicleDriver(lua_State* L) {
    Vehicle* v = serverOf(L).vehicle(checkId(L, 1));
    lua_pushinteger(L, v ? v->driver : 0);
    return 1;
}

int l_GetAllVehicles(lua_State* L) {
    lua_newtable(L);
    lua_Integer i = 0;
    for (const auto& [id, v] : serverOf(L).vehicles) {
        lua_pushinteger(L, id);
        lua_rawseti(L, -2, ++i);
    }
    return 1;
}

int l_PutPlayerInVehicle(lua_State* L) {
    const int id = checkId(L, 1);
    const int vehicleId = checkId(L, 2);
    const lua_Integer seat = luaL_optinteger(L, 3, -1);
    Player* p = serverOf(L).player(id);
    if (!p || !serverOf(L).vehicle(vehicleId)) return 0;
    serverOf(L).sendTo(p->id, putInVehicleMessage(static_cast<uint16_t>(vehicleId),
                                         static_cast<int8_t>(static_cast<uint8_t>(seat))));
    return 0;
}

// --- world ---------------------------------------------------------------------

int l_SetWorldTime(lua_State* L) {
    const int hour = low32(luaL_checkinteger(L, 1));
    const int minute = low32(luaL_optinteger(L, 2, 0));
    const std::string weather = serverOf(L).weather;
    serverOf(L).setWorld(hour, minute, weather);
    return 0;
}

int l_GetWorldTime(lua_State* L) {
    lua_pushinteger(L, serverOf(L).hour);
    lua_pushinteger(L, serverOf(L).minute);
    return 2;
}

int l_SetWeather(lua_State* L) {
    const std::string name = checkText(L, 1);
    serverOf(L).setWorld(serverOf(L).hour, serverOf(L).minute, name);
    return 0;
}

int l_GetWeather(lua_State* L) {
    lua_pushlstring(L, serverOf(L).weather.data(), serverOf(L).weather.size());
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
