/*
 * Encodes server messages and out-of-band packets as bytes and puts the messages on a player's
 * connection. An encoder returns an OutMessage, which queueMessage sends in one piece when
 * unreliable and by the large-send rule when reliable; buffers cut beforehand go through
 * queueShared. The packet writers only fill the caller's ByteWriter and send nothing. No state is
 * kept between calls. The order and width of the writes are the wire layout, so changing one means
 * changing the reader at the other end too.
 */
#include "server/outgoing.h"

#include "net/fragment.h"
#include "server/records.h"
#include "util/log.h"

namespace vyr {

namespace {

// The id travels beside the payload, not inside it, so the size checks in queueMessage count
// payload bytes alone.
OutMessage make(uint8_t id) {
    OutMessage m;
    m.id = id;
    return m;
}

}  // namespace

// The casts keep only the low bits and nothing here checks the range: a maxPlayers of 65536 would
// go out as 0, so callers must pass values that fit.
OutMessage welcomeMessage(uint16_t playerId, const std::string& serverName, int maxPlayers, int hour,
                          int minute, const std::string& weather) {
    OutMessage m = make(MsgId::Welcome);
    m.payload.u16(playerId);
    m.payload.str(serverName);
    m.payload.u16(static_cast<uint16_t>(maxPlayers));
    m.payload.u8(static_cast<uint8_t>(hour));
    m.payload.u8(static_cast<uint8_t>(minute));
    m.payload.str(weather);
    return m;
}

OutMessage playerJoinedMessage(uint16_t playerId, const std::string& name) {
    OutMessage m = make(MsgId::PlayerJoined);
    m.payload.u16(playerId);
    m.payload.str(name);
    return m;
}

OutMessage playerLeftMessage(uint16_t playerId) {
    OutMessage m = make(MsgId::PlayerLeft);
    m.payload.u16(playerId);
    return m;
}

OutMessage playerAppearanceMessage(uint16_t playerId, const Appearance& look) {
    OutMessage m = make(MsgId::PlayerAppearance);
    m.payload.u16(playerId);
    look.write(m.payload);
    return m;
}

OutMessage vehicleInfoMessage(const Vehicle& vehicle) {
    OutMessage m = make(MsgId::VehicleInfo);
    vehicle.writeInfo(m.payload);
    return m;
}

OutMessage vehicleRemovedMessage(uint16_t vehicleId) {
    OutMessage m = make(MsgId::VehicleRemoved);
    m.payload.u16(vehicleId);
    return m;
}

ByteWriter resourceFileDataPayload(const std::string& resourceName, const std::string& path,
                                   const std::string& code) {
    ByteWriter w;
    w.str(resourceName);
    w.str(path);
    // The code goes in without a length of its own and runs to the end of the payload, so it must
    // stay the last field.
    w.raw(code.data(), code.size());
    return w;
}

OutMessage resourceStartMessage(const std::string& resourceName) {
    OutMessage m = make(MsgId::ResourceStart);
    m.payload.str(resourceName);
    return m;
}

OutMessage resourceStopMessage(const std::string& resourceName) {
    OutMessage m = make(MsgId::ResourceStop);
    m.payload.str(resourceName);
    return m;
}

OutMessage clientEventMessage(const std::string& eventName, const ByteWriter& args) {
    OutMessage m = make(MsgId::ClientEvent);
    m.payload.str(eventName);
    m.payload.raw(args.data(), args.size());
    return m;
}

OutMessage chatLineMessage(const std::string& text) {
    OutMessage m = make(MsgId::ChatLine);
    m.payload.str(text);
    return m;
}

// Hour, minute and weather have the same order and widths as at the end of Welcome.
OutMessage worldSettingsMessage(int hour, int minute, const std::string& weather) {
    OutMessage m = make(MsgId::WorldSettings);
    m.payload.u8(static_cast<uint8_t>(hour));
    m.payload.u8(static_cast<uint8_t>(minute));
    m.payload.str(weather);
    return m;
}

OutMessage setPositionMessage(const Vec3& position, float heading) {
    OutMessage m = make(MsgId::SetPosition);
    m.payload.vec3(position);
    m.payload.f32(heading);
    return m;
}

OutMessage setHealthMessage(uint16_t health, uint8_t armour) {
    OutMessage m = make(MsgId::SetHealth);
    m.payload.u16(health);
    m.payload.u8(armour);
    // A constant zero byte that brings the payload to 2 + 1 + 1 = 4 bytes.
    m.payload.u8(0);
    return m;
}

OutMessage hitTakenMessage(uint16_t attacker, uint16_t amount, uint32_t cause) {
    OutMessage m = make(MsgId::HitTaken);
    m.payload.u16(attacker);
    m.payload.u16(amount);
    // Sent unsigned, while handleHit gives scripts the same 32 bits as a signed number: 0xFFFFFFFF
    // here is -1 there.
    m.payload.u32(cause);
    return m;
}

OutMessage putInVehicleMessage(uint16_t vehicleId, int8_t seat) {
    OutMessage m = make(MsgId::PutInVehicle);
    m.payload.u16(vehicleId);
    // Signed because the driver's seat is -1, as handleStateUpdate tests it.
    m.payload.i8(seat);
    return m;
}

// The reliable size check comes before the first piece is queued, so a message goes out as a full
// series or not at all. A payload of exactly kFragmentLimit bytes still passes.
void queueMessage(Player& to, uint8_t id, const uint8_t* payload, size_t payloadBytes, Delivery delivery) {
    if (delivery == Delivery::Unreliable) {
        if (!to.conn.send(id, payload, payloadBytes, false)) {
            logf("Сообщение %u игроку %u не отправлено: %zu байт, больше предела канала %zu",
                 static_cast<unsigned>(id), static_cast<unsigned>(to.id), payloadBytes, Connection::kMaxMessage);
        }
        return;
    }
    // A receiver refuses to join more than this, so sending it would only
    // fill the channel with pieces that are thrown away at the other end.
    if (payloadBytes > kFragmentLimit) {
        logf("Сообщение %u игроку %u не отправлено: %zu байт, больше предела сборки %u",
             static_cast<unsigned>(id), static_cast<unsigned>(to.id), payloadBytes,
             static_cast<unsigned>(kFragmentLimit));
        return;
    }
    // pieceId equals id when the payload goes whole (1000 bytes) and is Fragment when it is cut
    // (1001 bytes). The series is queued within this one call, which keeps its pieces together and
    // in order.
    reliableMessages(id, payload, payloadBytes, [&](uint8_t pieceId, const uint8_t* bytes, size_t n) {
        // Pieces are at most 1005 bytes, so the channel takes every one.
        to.conn.send(pieceId, bytes, n, true);
    });
}

// Unlike queueMessage, this neither cuts nor logs, and it does not check that offset + n stays
// inside the buffer. For a piece of a cut message the caller passes the piece's own id, not that
// of the original message.
void queueShared(Player& to, uint8_t id, std::shared_ptr<const std::vector<uint8_t>> buffer, size_t offset,
                 size_t n, Delivery delivery) {
    if (delivery == Delivery::Reliable)
        to.conn.sendShared(id, std::move(buffer), offset, n);
    else
        to.conn.sendSharedUnreliable(id, std::move(buffer), offset, n);
}

void writeAcceptPacket(ByteWriter& w, uint32_t token, uint16_t playerId) {
    writePacketHeader(w, PacketKind::Accept);
    // The token comes right after the header in Accept, Deny and Disconnect alike, so a reader can
    // take it before the fields that differ.
    w.u32(token);
    w.u16(playerId);
}

void writeDenyPacket(ByteWriter& w, uint32_t token, const std::string& reason) {
    writePacketHeader(w, PacketKind::Deny);
    w.u32(token);
    w.str(reason);
}

void writeDisconnectPacket(ByteWriter& w, uint32_t token, const std::string& reason) {
    writePacketHeader(w, PacketKind::Disconnect);
    w.u32(token);
    w.str(reason);
}

void writeInfoReplyPacket(ByteWriter& w, uint32_t queryId, const std::string& serverName, size_t playerCount,
                          int maxPlayers, const std::string& gamemode) {
    writePacketHeader(w, PacketKind::InfoReply);
    w.u32(queryId);
    // The version stands ahead of the strings, at a position that does not depend on their
    // lengths.
    w.u16(kProtocolVersion);
    w.str(serverName);
    w.u16(static_cast<uint16_t>(playerCount));
    w.u16(static_cast<uint16_t>(maxPlayers));
    w.str(gamemode);
}

void writeHeartbeatPacket(ByteWriter& w, uint16_t port) {
    writePacketHeader(w, PacketKind::Heartbeat);
    w.u16(port);
}

}  // namespace vyr
