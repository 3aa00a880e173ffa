#pragma once
// The records of the live game state: players, vehicles and their state blocks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "net/connection.h"
#include "net/protocol.h"
#include "server/limits.h"

namespace vyr {

// The player state block: 53 bytes on the wire, fields in wire order.
struct PlayerState {
    Vec3 position;
    Vec3 vecB;
    float heading = 0.0f;
    uint16_t status = 0;  // bit 0x20: dead
    uint16_t health = 200;
    uint16_t armour = 0;
    uint32_t weapon = 0;
    Vec3 vecC;
    uint16_t vehicleId = 0;  // 0: on foot
    int8_t seat = -2;        // -1 driver, -2 no vehicle

    static constexpr size_t kWireSize = kPlayerStateBytes;

    template <class Self, class Io>
    static constexpr void fields(Self& s, Io&& io) {
        io(s.position);
        io(s.vecB);
        io(s.heading);
        io(s.status);
        io(s.health);
        io(s.armour);
        io(s.weapon);
        io(s.vecC);
        io(s.vehicleId);
        io(s.seat);
    }
    // Into a ByteWriter, or a RawWriter with kWireSize bytes of room.
    template <class Writer>
    void write(Writer& w) const {
        fields(*this, FieldWriter<Writer>{w});
    }
    bool read(ByteReader& r) { return readFields(*this, r); }
};
static_assert(fieldBytes<PlayerState>() == PlayerState::kWireSize);

// The vehicle state block: 49 bytes on the wire, fields in wire order.
struct VehicleState {
    Vec3 position;
    Vec3 rotation;  // z is the heading
    Vec3 vecV;
    float floatA = 0.0f;
    float floatB = 0.0f;
    uint16_t condA = 1000;
    uint16_t condB = 1000;
    uint8_t flags = 0;  // bit 0x80 is set by snapshots when driven

    static constexpr size_t kWireSize = kVehicleStateBytes;

    template <class Self, class Flags, class Io>
    static constexpr void fields(Self& s, Flags& flags, Io&& io) {
        io(s.position);
        io(s.rotation);
        io(s.vecV);
        io(s.floatA);
        io(s.floatB);
        io(s.condA);
        io(s.condB);
        io(flags);
    }
    template <class Self, class Io>
    static constexpr void fields(Self& s, Io&& io) {
        fields(s, s.flags, io);
    }
    // Writes the block with `flagsOut` in place of `flags`, into a
    // ByteWriter or a RawWriter with kWireSize bytes of room.
    template <class Writer>
    void write(Writer& w, uint8_t flagsOut) const {
        fields(*this, flagsOut, FieldWriter<Writer>{w});
    }
    bool read(ByteReader& r) { return readFields(*this, r); }
};
static_assert(fieldBytes<VehicleState>() == VehicleState::kWireSize);

// What every tick and every arriving state report reads comes first, on
// the record's first cache lines; the rest (name, pieces of messages,
// appearance) is for rarer work. A thousand players' records do not fit a
// core's cache, so each line a tick touches per player is a miss.
struct alignas(64) Player {
    uint16_t id = 0;
    // Whether the others were told of it (PlayerJoined). Admission clears
    // it until the session's first Data packet proves its address; until
    // then the session gets nothing and nobody hears of it.
    bool announced = true;
    bool joined = false;
    bool hasState = false;
    bool admin = false;
    // Set when its removal began: a second drop does nothing, and the
    // admission that raised "playerConnecting" learns that a script dropped it.
    bool leaving = false;
    bool hasAppearance = false;
    // The vehicle whose `driver` this player was last made by its own state
    // report, 0 for none. Only that report sets a vehicle's driver to a
    // player id, so no other vehicle can name this player: leaving the seat
    // then costs one lookup instead of a walk over every vehicle.
    uint16_t drivenVehicle = 0;
    PlayerState state;
    Connection conn;
    InboundBudget inbound;
    double admittedAt = 0.0;
    std::string name;
    std::vector<uint8_t> fragmentBuffer;
    uint8_t fragmentMessage = 0;
    uint32_t fragmentSize = 0;
    double fragmentLastTime = 0.0;  // when the last piece of the series in the making came
    Appearance appearance;
};

// A walk over the players fetches this many records ahead of the one it
// works on, and of each, the first bytes: the flags, the state and the
// connection, which is what a tick or an arriving packet reads.
inline constexpr size_t kPrefetchAhead = 4;
inline constexpr size_t kPlayerHotBytes = 384;

struct Vehicle {
    uint16_t id = 0;
    uint32_t model = 0;
    uint8_t color1 = 0;
    uint8_t color2 = 0;
    std::string plate;
    VehicleState state;
    uint16_t driver = 0;  // player id, 0 for none
    std::string owner;    // creating resource; its stop deletes the vehicle

    // The VehicleInfo payload: what a client needs to spawn the vehicle.
    // Its moving state travels in snapshots instead.
    void writeInfo(ByteWriter& w) const {
        w.u16(id);
        w.u32(model);
        w.vec3(state.position);
        w.vec3(state.rotation);
        w.u8(color1);
        w.u8(color2);
        w.str(plate);
    }
};

}  // namespace vyr
