#pragma once
// Packet header, packet kinds and the message catalogue of both directions.
#include <cstddef>
#include <cstdint>

#include "net/bytes.h"

namespace vyr {

inline constexpr uint16_t kProtocolVersion = 1;
inline constexpr uint8_t kMagic0 = 0x56;  // 'V'
inline constexpr uint8_t kMagic1 = 0x59;  // 'Y'
inline constexpr size_t kHeaderSize = 3;

// Wire sizes of the state blocks that snapshots carry after a u16 id.
inline constexpr size_t kPlayerStateBytes = 53;
inline constexpr size_t kVehicleStateBytes = 49;

enum class PacketKind : uint8_t {
    InfoQuery = 1,
    InfoReply = 2,
    Connect = 3,
    Accept = 4,
    Deny = 5,
    Data = 6,
    Disconnect = 7,
    Heartbeat = 8,
};

// Message ids carried in the records of Data packets.
struct MsgId {
    enum : uint8_t {
        Fragment = 1,
        // server to client
        Welcome = 10,
        PlayerJoined = 11,
        PlayerLeft = 12,
        PlayerAppearance = 13,
        PlayerSnapshot = 14,
        VehicleInfo = 15,
        VehicleRemoved = 16,
        VehicleSnapshot = 17,
        ResourceFileData = 18,
        ResourceStart = 19,
        ResourceStop = 20,
        ClientEvent = 21,
        ChatLine = 22,
        WorldSettings = 23,
        SetPosition = 24,
        SetHealth = 25,
        HitTaken = 26,
        PutInVehicle = 27,
        // client to server
        PlayerStateUpdate = 64,
        AppearanceUpdate = 65,
        ChatInput = 66,
        NetEvent = 67,
        HitReport = 68,
        DeathReport = 69,
        SpawnReport = 70,
        ClientReady = 71,
    };
};

inline void writePacketHeader(ByteWriter& w, PacketKind kind) {
    w.u8(kMagic0);
    w.u8(kMagic1);
    w.u8(static_cast<uint8_t>(kind));
}

// At least 3 bytes starting 0x56 0x59; the kind is byte 2.
inline bool checkPacketHeader(const uint8_t* data, size_t n, uint8_t& kind) {
    if (n < kHeaderSize || data[0] != kMagic0 || data[1] != kMagic1) return false;
    kind = data[2];
    return true;
}

}  // namespace vyr
