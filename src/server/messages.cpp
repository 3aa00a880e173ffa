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

const char* const kReasonFlood = "флуд: слишком много сообщений";

// One more record of a limited kind from `p`: true when it may pass. Over
// the limit the record is dropped and counted; a player that keeps going
// over it for settings.limits.floodKickSeconds is kicked, after which `p`
// is gone.
bool withinLimit(Server& s, Player& p, RateBucket& bucket, double rate, double burst, double cost,
                 DropReason why, double now) {
    if (bucket.take(now, rate, burst, cost)) return true;
    s.stats.drop(why);
    InboundBudget& b = p.inbound;
    // A pause of a second ends a run of drops: bursts now and then are no flood.
    if (b.overSince < 0.0 || now - b.lastDrop > 1.0) b.overSince = now;
    b.lastDrop = now;
    if (now - b.overSince >= s.settings.limits.floodKickSeconds) {
        s.stats.drop(DropReason::FloodKick);
        s.kick(p.id, kReasonFlood, now);
    }
    return false;
}

void handleChat(Server& s, Player& p, ByteReader& r, double now) {
    std::string text = r.str();
    if (!r.ok) return;
    text = trim(text);
    if (text.empty()) return;
    // Every chat line is sent to everybody and every command may answer:
    // each player gets a budget of both, so one cannot flood the others,
    // the log or its own outgoing queue. Checked before the cleaning, so a
    // flood costs as little as possible.
    const Limits& l = s.settings.limits;
    if (text[0] == '/' ? !withinLimit(s, p, p.inbound.commands, l.commandsPerSecond, l.commandBurst, 1.0,
                                      DropReason::CommandRate, now)
                       : !withinLimit(s, p, p.inbound.chat, l.chatPerSecond, l.chatBurst, 1.0,
                                      DropReason::ChatRate, now))
        return;
    text = utf8Sanitize(text, kChatLimit);
    if (text.empty()) return;
    // "~" starts colour markers on the client; players may not forge them.
    for (char& c : text)
        if (c == '~') c = '-';
    const bool isCommand = text[0] == '/';

    const uint16_t id = p.id;
    const std::string& name = p.name;

    if (isCommand) {
        const size_t blank = text.find(' ');
        const bool bare = blank == std::string::npos;
        const std::string command = text.substr(1, bare ? std::string::npos : blank - 1);
        const std::string args = bare ? std::string() : trim(text.substr(blank + 1));
        logf("%s: %s", name.c_str(), text.c_str());
        if (!s.script->command(id, command, args, now)) s.sendChat(id, kUnknownCommand + command);
        return;
    }

    if (!s.script->event("chatMessage", id,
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
    Player* victim = s.player(victimId);
    if (!victim || victimId == p.id || amount == 0) return;
    // Reports across the map are forged or stale; the client cannot hit that far.
    static const float kHitLimit = squaredRangeLimit(kHitRange);
    if (!(squaredDistance(victim->state.position, p.state.position) <= kHitLimit)) return;

    const uint16_t attacker = p.id;
    // Weapon hashes are handed to scripts as signed numbers, as the game
    // natives on the client side report them.
    if (!s.script->event("playerHit", attacker,
                        {ScriptArg::integer(victimId), ScriptArg::integer(amount),
                         ScriptArg::integer(static_cast<int32_t>(cause))},
                        now))
        return;
    // A victim that a handler dropped has a closed channel that is never
    // flushed again: the notice goes nowhere.
    queueMessage(*victim, hitTakenMessage(attacker, amount, cause));
}

}  // namespace

void Server::handleMessage(Player& p, uint8_t id, ByteReader& r, double now) {
    switch (id) {
    case MsgId::Fragment: {
        const size_t heldBefore = p.fragmentBuffer.capacity();
        if (p.fragmentBuffer.empty()) {
            // The first piece of a series: its whole size is reserved at once
            // (no doubling while it grows) and only if the budget of all
            // players' partial messages has room, so that many clients each
            // filling one to the limit cannot exhaust memory.
            ByteReader peek = r;
            peek.u8();
            const uint32_t total = peek.u32();
            if (peek.ok && total <= kFragmentLimit && total > 0) {
                if (fragmentBytes + total > settings.limits.fragmentBudgetBytes) {
                    stats.drop(DropReason::FragmentBudget);
                    return;
                }
                p.fragmentBuffer.reserve(total);
            }
        }
        uint8_t inner = 0;
        std::vector<uint8_t> joined;  // outlives the reader handed on below
        const bool whole = joinFragment(r, p.fragmentBuffer, p.fragmentMessage, p.fragmentSize, inner, joined);
        p.fragmentLastTime = now;
        if (p.fragmentBuffer.empty()) std::vector<uint8_t>().swap(p.fragmentBuffer);
        const size_t heldAfter = p.fragmentBuffer.capacity();
        fragmentBytes = fragmentBytes + heldAfter >= heldBefore ? fragmentBytes + heldAfter - heldBefore : 0;
        if (!whole) return;
        // Pieces inside pieces would let one message recurse without bound.
        if (inner == MsgId::Fragment) return;
        ByteReader message(joined.data(), joined.size());
        handleMessage(p, inner, message, now);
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
        // Each event runs script handlers (or logs that none is there).
        const double bytes = static_cast<double>(eventName.size() + r.remaining());
        const Limits& l = settings.limits;
        if (!withinLimit(*this, p, p.inbound.events, l.eventsPerSecond, l.eventBurst, 1.0,
                         DropReason::NetEventRate, now))
            return;
        if (!withinLimit(*this, p, p.inbound.eventBytes, l.eventBytesPerSecond, l.eventBurstBytes, bytes,
                         DropReason::NetEventRate, now))
            return;
        script->netEvent(eventName, p.id, r, now);
        return;
    }
    case MsgId::HitReport:
        handleHit(*this, p, r, now);
        return;
    case MsgId::DeathReport: {
        const uint16_t killer = r.u16();
        const uint32_t cause = r.u32();
        if (!r.ok) return;
        script->event("playerDied", p.id,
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
        script->event("playerSpawned", p.id, {ScriptArg::vector3(at)}, now);
        return;
    }
    case MsgId::ClientReady: {
        if (p.joined) return;
        p.joined = true;
        logf("%s загрузил ресурсы и вошёл в игру", p.name.c_str());
        script->event("playerJoining", p.id, {}, now);
        return;
    }
    default:
        return;
    }
}

}  // namespace vyr
