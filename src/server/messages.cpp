#include <string>
#include <vector>

#include <lua.hpp>

#include "net/fragment.h"
#include "script/host.h"
#include "script/host_internal.h"
#include "server/distance.h"
#include "server/server.h"
#include "util/config.h"
#include "util/log.h"
#include "util/text.h"

namespace vyr {

namespace {

constexpr size_t kChatLimit = 200;  // code points
const char* const kUnknownCommand = "~r~Неизвестная команда: ~s~/";

struct ChatArgs {
    uint16_t id;
    const std::string* name;
    const std::string* text;
};

int pushChatArgs(lua_State* L, void* user) {
    const ChatArgs& a = *static_cast<const ChatArgs*>(user);
    lua_pushinteger(L, a.id);
    lua_pushlstring(L, a.name->data(), a.name->size());
    lua_pushlstring(L, a.text->data(), a.text->size());
    return 3;
}

struct HitArgs {
    uint16_t victim;
    uint16_t amount;
    uint32_t cause;
};

int pushHitArgs(lua_State* L, void* user) {
    const HitArgs& a = *static_cast<const HitArgs*>(user);
    lua_pushinteger(L, a.victim);
    lua_pushinteger(L, a.amount);
    // Weapon hashes are handed to scripts as signed numbers, as the game
    // natives on the client side report them.
    lua_pushinteger(L, static_cast<int32_t>(a.cause));
    return 3;
}

struct DeathArgs {
    uint16_t killer;
    uint32_t cause;
};

int pushDeathArgs(lua_State* L, void* user) {
    const DeathArgs& a = *static_cast<const DeathArgs*>(user);
    lua_pushinteger(L, a.killer);
    lua_pushinteger(L, static_cast<int32_t>(a.cause));
    return 2;
}

// The position as the prelude's vector3. A script may have replaced or
// removed the global, so the call is protected and a plain {x, y, z} table
// stands in when it is missing or fails.
int pushVector3(lua_State* L, void* user) {
    const Vec3& v = *static_cast<const Vec3*>(user);
    lua_getglobal(L, "vector3");
    if (lua_isfunction(L, -1)) {
        lua_pushnumber(L, v.x);
        lua_pushnumber(L, v.y);
        lua_pushnumber(L, v.z);
        if (scriptCall("vector3", 3, 1)) return 1;
    } else {
        lua_pop(L, 1);
    }
    lua_createtable(L, 0, 3);
    lua_pushnumber(L, v.x);
    lua_setfield(L, -2, "x");
    lua_pushnumber(L, v.y);
    lua_setfield(L, -2, "y");
    lua_pushnumber(L, v.z);
    lua_setfield(L, -2, "z");
    return 1;
}

void handleStateUpdate(Server& s, Player& p, ByteReader& r) {
    PlayerState st;
    if (!st.read(r)) return;  // nothing of a partial block is stored
    p.state = st;
    p.hasState = true;

    const uint16_t drives = st.seat == -1 ? st.vehicleId : 0;

    // Out of the driver's seat (or into another vehicle): the previous
    // vehicle stops taking this player's reports.
    if (p.drivenVehicle != 0 && p.drivenVehicle != drives) {
        if (Vehicle* old = s.vehicle(p.drivenVehicle); old && old->driver == p.id) old->driver = 0;
        p.drivenVehicle = 0;
    }

    if (drives == 0 || r.remaining() < 2) return;
    const uint16_t vid = r.u16();
    VehicleState vs;
    if (!vs.read(r) || vid != drives) return;
    Vehicle* v = s.vehicle(vid);
    if (!v) return;
    // First come keeps the wheel: a second client claiming the seat is
    // ignored while the driver still reports sitting there.
    if (v->driver != 0 && v->driver != p.id) {
        const Player* d = s.player(v->driver);
        if (d && d->state.vehicleId == vid && d->state.seat == -1) return;
    }
    v->driver = p.id;
    v->state = vs;
    p.drivenVehicle = vid;
}

void handleChat(Server& s, Player& p, ByteReader& r) {
    std::string text = r.str();
    if (!r.ok) return;
    text = utf8Sanitize(trim(text), kChatLimit);
    if (text.empty()) return;
    // "~" starts colour markers on the client; players may not forge them.
    for (char& c : text)
        if (c == '~') c = '-';

    // Handlers may drop the player: only copies are used after a script call.
    const uint16_t id = p.id;
    const std::string name = p.name;

    if (text[0] == '/') {
        const size_t blank = text.find(' ');
        const bool bare = blank == std::string::npos;
        const std::string command = text.substr(1, bare ? std::string::npos : blank - 1);
        const std::string args = bare ? std::string() : trim(text.substr(blank + 1));
        logf("%s: %s", name.c_str(), text.c_str());
        if (!scriptCommand(id, command, args)) s.sendChat(id, kUnknownCommand + command);
        return;
    }

    ChatArgs a{id, &name, &text};
    if (!scriptEvent("chatMessage", id, pushChatArgs, &a)) return;
    logf("[чат] %s: %s", name.c_str(), text.c_str());
    s.sendChat(-1, "~b~" + name + "~s~: " + text);
}

void handleHit(Server& s, Player& p, ByteReader& r) {
    HitArgs a;
    a.victim = r.u16();
    a.amount = r.u16();
    a.cause = r.u32();
    if (!r.ok) return;
    const Player* victim = s.player(a.victim);
    if (!victim || a.victim == p.id || a.amount == 0) return;
    // Reports across the map are forged or stale; the client cannot hit that far.
    static const float kHitLimit = squaredRangeLimit(kHitRange);
    if (!(squaredDistance(victim->state.position, p.state.position) <= kHitLimit)) return;

    const uint16_t attacker = p.id;
    if (!scriptEvent("playerHit", attacker, pushHitArgs, &a)) return;
    if (Player* v = s.player(a.victim)) {
        ByteWriter w;
        w.u16(attacker);
        w.u16(a.amount);
        w.u32(a.cause);
        v->conn.send(MsgId::HitTaken, w, true);
    }
}

}  // namespace

void Server::handleMessage(Player& p, uint8_t id, ByteReader& r) {
    switch (id) {
    case MsgId::Fragment: {
        uint8_t inner = 0;
        std::vector<uint8_t> joined;  // outlives the reader handed on below
        if (!joinFragment(r, p.fragmentBuffer, p.fragmentMessage, p.fragmentSize, inner, joined))
            return;
        // Pieces inside pieces would let one message recurse without bound.
        if (inner == MsgId::Fragment) return;
        ByteReader whole(joined.data(), joined.size());
        handleMessage(p, inner, whole);
        return;
    }
    case MsgId::PlayerStateUpdate:
        handleStateUpdate(*this, p, r);
        return;
    case MsgId::AppearanceUpdate: {
        Appearance look;
        if (!look.read(r)) return;
        p.appearance = look;
        p.hasAppearance = true;
        ByteWriter w;
        w.u16(p.id);
        look.write(w);
        for (auto& [pid, other] : players)
            if (pid != p.id) other->conn.send(MsgId::PlayerAppearance, w, true);
        return;
    }
    case MsgId::ChatInput:
        handleChat(*this, p, r);
        return;
    case MsgId::NetEvent: {
        const std::string eventName = r.str();
        if (!r.ok || eventName.empty()) return;
        scriptNetEvent(eventName, p.id, r);
        return;
    }
    case MsgId::HitReport:
        handleHit(*this, p, r);
        return;
    case MsgId::DeathReport: {
        DeathArgs a;
        a.killer = r.u16();
        a.cause = r.u32();
        if (!r.ok) return;
        scriptEvent("playerDied", p.id, pushDeathArgs, &a);
        return;
    }
    case MsgId::SpawnReport: {
        Vec3 at = r.vec3();
        if (!r.ok) return;
        // Only the position: the rest of the state, and whether the player
        // shows in snapshots, wait for its first full report.
        p.state.position = at;
        scriptEvent("playerSpawned", p.id, pushVector3, &at);
        return;
    }
    case MsgId::ClientReady: {
        if (p.joined) return;
        p.joined = true;
        logf("%s загрузил ресурсы и вошёл в игру", p.name.c_str());
        scriptEvent("playerJoining", p.id, nullptr, nullptr);
        return;
    }
    default:
        return;
    }
}

}  // namespace vyr
