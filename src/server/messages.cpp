#include <string>
#include <vector>

#include "net/fragment.h"
#include "server/distance.h"
#include "server/outgoing.h"
#include "server/server.h"
#include "util/config.h"
#include "util/log.h"
#include "util/text.h"

namespace vyr {

namespace {

constexpr size_t kChatLimit = 200;  // code points
const char* const kUnknownCommand = "~r~Неизвестная команда: ~s~/";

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

void handleChat(Server& s, Player& p, ByteReader& r, double now) {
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
        if (!s.script.command(id, command, args, now)) s.sendChat(id, kUnknownCommand + command);
        return;
    }

    if (!s.script.event("chatMessage", id,
                        {ScriptArg::integer(id), ScriptArg::text(name), ScriptArg::text(text)}, now))
        return;
    logf("[чат] %s: %s", name.c_str(), text.c_str());
    s.sendChat(-1, "~b~" + name + "~s~: " + text);
}

void handleHit(Server& s, Player& p, ByteReader& r, double now) {
    const uint16_t victimId = r.u16();
    const uint16_t amount = r.u16();
    const uint32_t cause = r.u32();
    if (!r.ok) return;
    const Player* victim = s.player(victimId);
    if (!victim || victimId == p.id || amount == 0) return;
    // Reports across the map are forged or stale; the client cannot hit that far.
    static const float kHitLimit = squaredRangeLimit(kHitRange);
    if (!(squaredDistance(victim->state.position, p.state.position) <= kHitLimit)) return;

    const uint16_t attacker = p.id;
    // Weapon hashes are handed to scripts as signed numbers, as the game
    // natives on the client side report them.
    if (!s.script.event("playerHit", attacker,
                        {ScriptArg::integer(victimId), ScriptArg::integer(amount),
                         ScriptArg::integer(static_cast<int32_t>(cause))},
                        now))
        return;
    if (Player* v = s.player(victimId)) queueMessage(*v, hitTakenMessage(attacker, amount, cause));
}

}  // namespace

void Server::handleMessage(Player& p, uint8_t id, ByteReader& r, double now) {
    switch (id) {
    case MsgId::Fragment: {
        uint8_t inner = 0;
        std::vector<uint8_t> joined;  // outlives the reader handed on below
        if (!joinFragment(r, p.fragmentBuffer, p.fragmentMessage, p.fragmentSize, inner, joined))
            return;
        // Pieces inside pieces would let one message recurse without bound.
        if (inner == MsgId::Fragment) return;
        ByteReader whole(joined.data(), joined.size());
        handleMessage(p, inner, whole, now);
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
        const OutMessage m = playerAppearanceMessage(p.id, look);
        for (auto& [pid, other] : players)
            if (pid != p.id) queueMessage(*other, m);
        return;
    }
    case MsgId::ChatInput:
        handleChat(*this, p, r, now);
        return;
    case MsgId::NetEvent: {
        const std::string eventName = r.str();
        if (!r.ok || eventName.empty()) return;
        script.netEvent(eventName, p.id, r, now);
        return;
    }
    case MsgId::HitReport:
        handleHit(*this, p, r, now);
        return;
    case MsgId::DeathReport: {
        const uint16_t killer = r.u16();
        const uint32_t cause = r.u32();
        if (!r.ok) return;
        script.event("playerDied", p.id,
                     {ScriptArg::integer(killer), ScriptArg::integer(static_cast<int32_t>(cause))}, now);
        return;
    }
    case MsgId::SpawnReport: {
        Vec3 at = r.vec3();
        if (!r.ok) return;
        // Only the position: the rest of the state, and whether the player
        // shows in snapshots, wait for its first full report.
        p.state.position = at;
        // A script that broke vector3 fails this event (logged under its
        // name, not cancelled); the position above is kept either way.
        script.event("playerSpawned", p.id, {ScriptArg::vector3(at)}, now);
        return;
    }
    case MsgId::ClientReady: {
        if (p.joined) return;
        p.joined = true;
        logf("%s загрузил ресурсы и вошёл в игру", p.name.c_str());
        script.event("playerJoining", p.id, {}, now);
        return;
    }
    default:
        return;
    }
}

}  // namespace vyr
