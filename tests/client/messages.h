#pragma once
// Packet kinds, the message catalogue, typed server-to-client messages and
// the encoders of client-to-server messages, as a game client sees them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "script_args.h"
#include "wire.h"

namespace vyr::testclient {

inline constexpr uint8_t kMagic0 = 0x56;  // 'V'
inline constexpr uint8_t kMagic1 = 0x59;  // 'Y'
inline constexpr uint16_t kProtocolVersion = 1;
inline constexpr size_t kInfoQueryMinBytes = 64;
inline constexpr size_t kFragmentChunk = 1000;
inline constexpr uint32_t kFragmentLimit = 8388608;

enum class Kind : uint8_t {
    InfoQuery = 1,
    InfoReply = 2,
    Connect = 3,
    Accept = 4,
    Deny = 5,
    Data = 6,
    Disconnect = 7,
    Heartbeat = 8,
};

namespace msg {
// Server to client.
inline constexpr uint8_t Fragment = 1;
inline constexpr uint8_t Welcome = 10;
inline constexpr uint8_t PlayerJoined = 11;
inline constexpr uint8_t PlayerLeft = 12;
inline constexpr uint8_t PlayerAppearance = 13;
inline constexpr uint8_t PlayerSnapshot = 14;
inline constexpr uint8_t VehicleInfo = 15;
inline constexpr uint8_t VehicleRemoved = 16;
inline constexpr uint8_t VehicleSnapshot = 17;
inline constexpr uint8_t ResourceFileData = 18;
inline constexpr uint8_t ResourceStart = 19;
inline constexpr uint8_t ResourceStop = 20;
inline constexpr uint8_t ClientEvent = 21;
inline constexpr uint8_t ChatLine = 22;
inline constexpr uint8_t WorldSettings = 23;
inline constexpr uint8_t SetPosition = 24;
inline constexpr uint8_t SetHealth = 25;
inline constexpr uint8_t HitTaken = 26;
inline constexpr uint8_t PutInVehicle = 27;
// Client to server.
inline constexpr uint8_t PlayerStateUpdate = 64;
inline constexpr uint8_t AppearanceUpdate = 65;
inline constexpr uint8_t ChatInput = 66;
inline constexpr uint8_t NetEvent = 67;
inline constexpr uint8_t HitReport = 68;
inline constexpr uint8_t DeathReport = 69;
inline constexpr uint8_t SpawnReport = 70;
inline constexpr uint8_t ClientReady = 71;
}  // namespace msg

// ---- Server-to-client messages ---------------------------------------------

struct WelcomeMsg {
    uint16_t playerId = 0;
    std::string serverName;
    uint16_t slots = 0;
    uint8_t hour = 0;
    uint8_t minute = 0;
    std::string weather;
};
struct PlayerJoinedMsg {
    uint16_t playerId = 0;
    std::string name;
};
struct PlayerLeftMsg {
    uint16_t playerId = 0;
};
struct PlayerAppearanceMsg {
    uint16_t playerId = 0;
    AppearanceBlock appearance;
};
struct PlayerEntry {
    uint16_t playerId = 0;
    PlayerStateBlock state;
};
struct PlayerSnapshotMsg {
    uint8_t count = 0;
    std::vector<PlayerEntry> entries;
    const PlayerEntry* find(uint16_t playerId) const;
};
struct VehicleInfoMsg {
    uint16_t vehicleId = 0;
    uint32_t model = 0;
    Vec3 position;
    Vec3 rotation;
    uint8_t color1 = 0;
    uint8_t color2 = 0;
    std::string plate;
};
struct VehicleRemovedMsg {
    uint16_t vehicleId = 0;
};
struct VehicleEntry {
    uint16_t vehicleId = 0;
    VehicleStateBlock state;  // flags as sent: bit 7 marks a driver
};
struct VehicleSnapshotMsg {
    uint8_t count = 0;
    std::vector<VehicleEntry> entries;
    const VehicleEntry* find(uint16_t vehicleId) const;
};
struct ResourceFileDataMsg {
    std::string resource;
    std::string path;
    std::string content;
};
struct ResourceStartMsg {
    std::string resource;  // empty: the initial transfer is complete
};
struct ResourceStopMsg {
    std::string resource;
};
struct ClientEventMsg {
    std::string name;
    Bytes argBlock;  // raw, as received
    // Decodes the block; false when it is malformed.
    bool args(std::vector<ScriptValue>& out) const { return decodeArgBlock(argBlock, out); }
};
struct ChatLineMsg {
    std::string text;
};
struct WorldSettingsMsg {
    uint8_t hour = 0;
    uint8_t minute = 0;
    std::string weather;
};
struct SetPositionMsg {
    Vec3 position;
    float heading = 0.0f;
};
struct SetHealthMsg {
    uint16_t health = 0;
    uint8_t armour = 0;
    uint8_t reserved = 0;
};
struct HitTakenMsg {
    uint16_t attacker = 0;
    uint16_t amount = 0;
    uint32_t cause = 0;
};
struct PutInVehicleMsg {
    uint16_t vehicleId = 0;
    int8_t seat = 0;
};

using ServerMessage =
    std::variant<std::monostate, WelcomeMsg, PlayerJoinedMsg, PlayerLeftMsg, PlayerAppearanceMsg, PlayerSnapshotMsg,
                 VehicleInfoMsg, VehicleRemovedMsg, VehicleSnapshotMsg, ResourceFileDataMsg, ResourceStartMsg,
                 ResourceStopMsg, ClientEventMsg, ChatLineMsg, WorldSettingsMsg, SetPositionMsg, SetHealthMsg,
                 HitTakenMsg, PutInVehicleMsg>;

// Decodes one whole message payload. `wellFormed` is false when the payload
// is shorter than its layout, has bytes left over, carries an impossible
// count, or the id is not a server-to-client message; `body` then holds
// whatever could be read (monostate for unknown ids).
struct DecodedMessage {
    ServerMessage body;
    bool wellFormed = false;
};
DecodedMessage decodeServerMessage(uint8_t id, const Bytes& payload);
const char* messageName(uint8_t id);

// ---- Client-to-server payloads ---------------------------------------------

struct VehiclePart {
    uint16_t vehicleId = 0;
    VehicleStateBlock state;
};

Bytes encodePlayerStateUpdate(const PlayerStateBlock& state, const std::optional<VehiclePart>& vehicle = {});
Bytes encodeAppearanceUpdate(const AppearanceBlock& appearance);
Bytes encodeChatInput(const std::string& text);
Bytes encodeNetEvent(const std::string& name, const std::vector<ScriptValue>& args);
Bytes encodeNetEventRaw(const std::string& name, const Bytes& argBlock);
Bytes encodeHitReport(uint16_t victim, uint16_t amount, uint32_t cause);
Bytes encodeDeathReport(uint16_t killer, uint32_t cause);
Bytes encodeSpawnReport(const Vec3& position);
Bytes encodeClientReady();

// ---- Packets that are not data packets --------------------------------------

void writeHeader(WireWriter& w, Kind kind);
Bytes makeInfoQuery(uint32_t queryId, size_t totalBytes = kInfoQueryMinBytes);
Bytes makeConnect(uint16_t version, uint32_t token, const std::string& name);
Bytes makeDisconnect(uint32_t token);

struct InfoReply {
    uint32_t queryId = 0;
    uint16_t version = 0;
    std::string name;
    uint16_t players = 0;
    uint16_t maxPlayers = 0;
    std::string gamemode;
    bool complete = false;  // every field was present and nothing followed
};
// `datagram` is the whole reply, header included.
InfoReply decodeInfoReply(const Bytes& datagram);

// One record of a data packet, for tests that build packets by hand.
struct Record {
    uint8_t id = 0;
    bool reliable = false;
    uint16_t seq = 0;
    Bytes payload;
};
Bytes makeDataPacket(uint32_t token, uint16_t packetSeq, uint16_t ack, const std::vector<Record>& records);

}  // namespace vyr::testclient
