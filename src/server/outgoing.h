#pragma once
// What the server says to clients: the encoder of each server message and of
// each out-of-band packet of the game protocol, the large-send rule, and the
// calls that put messages on a player's channel. No other file calls
// Connection::send, so a message has one delivery rule wherever it is sent
// from. Two payloads are laid out elsewhere: snapshots (replication.cpp
// writes the records' wire blocks straight into shared buffers, for speed)
// and the replies to the standard server queries (net/a2s.h, a protocol of
// its own, sent as datagrams).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/fragment.h"
#include "net/protocol.h"
#include "net/socket.h"

namespace vyr {

struct Player;
struct Vehicle;

// One server message: its id and its payload, built by one encoder below.
struct OutMessage {
    uint8_t id = 0;
    ByteWriter payload;
};

// --- messages on the channel (reliable unless a caller says otherwise) -------
OutMessage welcomeMessage(uint16_t playerId, const std::string& serverName, int maxPlayers, int hour,
                          int minute, const std::string& weather);
OutMessage playerJoinedMessage(uint16_t playerId, const std::string& name);
OutMessage playerLeftMessage(uint16_t playerId);
OutMessage playerAppearanceMessage(uint16_t playerId, const Appearance& look);
OutMessage vehicleInfoMessage(const Vehicle& vehicle);
OutMessage vehicleRemovedMessage(uint16_t vehicleId);
// The payload of ResourceFileData; resource_wire.cpp records its reliable
// messages (reliableMessages) once per file and shares them between recipients.
ByteWriter resourceFileDataPayload(const std::string& resourceName, const std::string& path,
                                   const std::string& code);
// An empty name marks the end of a joining player's loading.
OutMessage resourceStartMessage(const std::string& resourceName);
OutMessage resourceStopMessage(const std::string& resourceName);
// `args` are already in the script value encoding; they follow the name raw.
OutMessage clientEventMessage(const std::string& eventName, const ByteWriter& args);
OutMessage chatLineMessage(const std::string& text);
OutMessage worldSettingsMessage(int hour, int minute, const std::string& weather);
OutMessage setPositionMessage(const Vec3& position, float heading);
// `health` 0..1000 and `armour` 0..100, already clamped by the caller.
OutMessage setHealthMessage(uint16_t health, uint8_t armour);
OutMessage hitTakenMessage(uint16_t attacker, uint16_t amount, uint32_t cause);
OutMessage putInVehicleMessage(uint16_t vehicleId, int8_t seat);

// --- the ways onto a player's channel -----------------------------------------
enum class Delivery { Reliable, Unreliable };

// The large-send rule, for every reliable message: whole up to 1000 bytes,
// else Fragment pieces. `message(uint8_t id, const uint8_t* bytes, size_t n)`
// gets each message in order; the bytes live only during the call.
template <class F>
void reliableMessages(uint8_t id, const uint8_t* payload, size_t payloadBytes, F&& message) {
    forEachLargePiece(id, payload, payloadBytes, message);
}

// Queues `payloadBytes` bytes as message `id` on the player's connection.
// Reliable messages always follow the large-send rule (whole up to 1000
// bytes, else Fragment pieces), so no reliable message is ever refused by
// the channel. What still cannot go (an unreliable message over the
// channel's limit, a reliable one over the receivers' joining limit) is
// logged and not queued; nothing is dropped without a line in the log.
void queueMessage(Player& to, uint8_t id, const uint8_t* payload, size_t payloadBytes, Delivery delivery);
inline void queueMessage(Player& to, uint8_t id, const ByteWriter& payload, Delivery delivery) {
    queueMessage(to, id, payload.data(), payload.size(), delivery);
}
inline void queueMessage(Player& to, const OutMessage& m, Delivery delivery = Delivery::Reliable) {
    queueMessage(to, m.id, m.payload.data(), m.payload.size(), delivery);
}
// Queues bytes [offset, offset + n) of a buffer shared between recipients
// as message `id`: reliable, one message already cut by reliableMessages
// (at most 1005 bytes, so the channel takes it); or unreliable (a snapshot).
void queueShared(Player& to, uint8_t id, std::shared_ptr<const std::vector<uint8_t>> buffer, size_t offset,
                 size_t n, Delivery delivery);

// --- out-of-band packets (straight through the socket, never queued) ---------
void writeAcceptPacket(ByteWriter& w, uint32_t token, uint16_t playerId);
void writeDenyPacket(ByteWriter& w, uint32_t token, const std::string& reason);
void writeDisconnectPacket(ByteWriter& w, uint32_t token, const std::string& reason);
void writeInfoReplyPacket(ByteWriter& w, uint32_t queryId, const std::string& serverName, size_t playerCount,
                          int maxPlayers, const std::string& gamemode);
void writeHeartbeatPacket(ByteWriter& w, uint16_t port);

}  // namespace vyr
