/*
 * Turns payloads received from the server into typed structs and builds the byte strings a client
 * sends. decodeServerMessage picks a reader by message id; that reader fills one struct in wire
 * order and pairs it with a verdict on whether the payload matched its layout. The encode
 * functions return bare payloads, without record or packet headers, while makeDataPacket wraps
 * payloads in both. The other make functions produce complete datagrams that begin with the three
 * bytes from writeHeader. Nothing here keeps state between calls.
 */
#include "messages.h"

namespace vyr::testclient {

namespace {

// The 2 is the 16-bit id in front of each state block.
constexpr size_t kPlayerEntryBytes = 2 + kPlayerStateBytes;
constexpr size_t kVehicleEntryBytes = 2 + kVehicleStateBytes;

// Snapshot counts are bounded by the 1000-byte message budget; a count of
// zero is never sent.
constexpr uint8_t kMaxPlayerEntries = 18;
constexpr uint8_t kMaxVehicleEntries = 19;

// The fill callback reads its fields without checking for errors. The verdict is taken once
// afterwards, so a short payload still hands back a struct, just one marked as not well formed.
template <class T, class Fill>
DecodedMessage decodeFixed(const Bytes& payload, Fill fill) {
    WireReader r(payload);
    T m;
    fill(r, m);
    return {std::move(m), r.exact()};
}

// Messages whose last field runs to the end of the payload.
template <class T, class Fill>
DecodedMessage decodeOpenEnded(const Bytes& payload, Fill fill) {
    WireReader r(payload);
    T m;
    fill(r, m);
    return {std::move(m), r.ok};
}

DecodedMessage decodePlayerSnapshot(const Bytes& payload) {
    WireReader r(payload);
    PlayerSnapshotMsg m;
    m.count = r.u8();
    // A count larger than the data ends the loop at the first failed read, and the half-read entry
    // is not stored. The count field keeps the number as sent, so it can exceed entries.size().
    for (uint8_t i = 0; i < m.count && r.ok; ++i) {
        PlayerEntry e;
        e.playerId = r.u16();
        e.state = PlayerStateBlock::read(r);
        if (r.ok) m.entries.push_back(e);
    }
    // The size test ties what the state reader consumed to the declared entry size. The lower
    // bound is needed on its own: a payload of one zero byte has count 0 and the matching size 1 +
    // 0, and only count >= 1 turns it down.
    bool good = r.exact() && m.count >= 1 && m.count <= kMaxPlayerEntries &&
                payload.size() == 1 + m.count * kPlayerEntryBytes;
    return {std::move(m), good};
}

// Works like decodePlayerSnapshot with its own entry size and limit: a count of 20 is rejected
// even when twenty complete entries follow.
DecodedMessage decodeVehicleSnapshot(const Bytes& payload) {
    WireReader r(payload);
    VehicleSnapshotMsg m;
    m.count = r.u8();
    for (uint8_t i = 0; i < m.count && r.ok; ++i) {
        VehicleEntry e;
        e.vehicleId = r.u16();
        e.state = VehicleStateBlock::read(r);
        if (r.ok) m.entries.push_back(e);
    }
    bool good = r.exact() && m.count >= 1 && m.count <= kMaxVehicleEntries &&
                payload.size() == 1 + m.count * kVehicleEntryBytes;
    return {std::move(m), good};
}

}  // namespace

// Returns the first entry with this id when the snapshot repeats it. The pointer refers into
// entries, so it lasts only as long as this message and its vector stay unchanged.
const PlayerEntry* PlayerSnapshotMsg::find(uint16_t playerId) const {
    for (const auto& e : entries)
        if (e.playerId == playerId) return &e;
    return nullptr;
}

const VehicleEntry* VehicleSnapshotMsg::find(uint16_t vehicleId) const {
    for (const auto& e : entries)
        if (e.vehicleId == vehicleId) return &e;
    return nullptr;
}

// The reads inside each callback happen in wire order, so swapping two assignments changes the
// layout that is decoded. A new message needs a case here, a struct in ServerMessage and a name in
// messageName.
DecodedMessage decodeServerMessage(uint8_t id, const Bytes& payload) {
    switch (id) {
    case msg::Welcome:
        return decodeFixed<WelcomeMsg>(payload, [](WireReader& r, WelcomeMsg& m) {
            m.playerId = r.u16();
            m.serverName = r.str();
            m.slots = r.u16();
            m.hour = r.u8();
            m.minute = r.u8();
            m.weather = r.str();
        });
    case msg::PlayerJoined:
        return decodeFixed<PlayerJoinedMsg>(payload, [](WireReader& r, PlayerJoinedMsg& m) {
            m.playerId = r.u16();
            m.name = r.str();
        });
    case msg::PlayerLeft:
        return decodeFixed<PlayerLeftMsg>(payload, [](WireReader& r, PlayerLeftMsg& m) { m.playerId = r.u16(); });
    case msg::PlayerAppearance:
        return decodeFixed<PlayerAppearanceMsg>(payload, [](WireReader& r, PlayerAppearanceMsg& m) {
            m.playerId = r.u16();
            m.appearance = AppearanceBlock::read(r);
        });
    case msg::PlayerSnapshot:
        return decodePlayerSnapshot(payload);
    case msg::VehicleInfo:
        return decodeFixed<VehicleInfoMsg>(payload, [](WireReader& r, VehicleInfoMsg& m) {
            m.vehicleId = r.u16();
            m.model = r.u32();
            m.position = r.vec3();
            m.rotation = r.vec3();
            m.color1 = r.u8();
            m.color2 = r.u8();
            m.plate = r.str();
        });
    case msg::VehicleRemoved:
        return decodeFixed<VehicleRemovedMsg>(payload,
                                              [](WireReader& r, VehicleRemovedMsg& m) { m.vehicleId = r.u16(); });
    case msg::VehicleSnapshot:
        return decodeVehicleSnapshot(payload);
    case msg::ResourceFileData:
        // The content has no length of its own: whatever follows the two strings belongs to it,
        // possibly nothing. No bytes can be left over, hence the open-ended variant.
        return decodeOpenEnded<ResourceFileDataMsg>(payload, [](WireReader& r, ResourceFileDataMsg& m) {
            m.resource = r.str();
            m.path = r.str();
            Bytes rest = r.rest();
            m.content.assign(rest.begin(), rest.end());
        });
    case msg::ResourceStart:
        return decodeFixed<ResourceStartMsg>(payload,
                                             [](WireReader& r, ResourceStartMsg& m) { m.resource = r.str(); });
    case msg::ResourceStop:
        return decodeFixed<ResourceStopMsg>(payload, [](WireReader& r, ResourceStopMsg& m) { m.resource = r.str(); });
    // Handled by hand because the verdict depends on a second parse of the argument block. The
    // decoded values are dropped; the message keeps the raw bytes, and ClientEventMsg::args
    // decodes them again on demand.
    case msg::ClientEvent: {
        WireReader r(payload);
        ClientEventMsg m;
        m.name = r.str();
        m.argBlock = r.rest();
        std::vector<ScriptValue> values;
        // The block must decode and must be the last thing in the payload.
        WireReader blockReader(m.argBlock);
        // Computed before m is moved into the result, since blockReader was built over m.argBlock.
        // A failed name read stops the chain before the block is parsed.
        bool good = r.ok && readArgBlock(blockReader, values) && blockReader.exact();
        return {std::move(m), good};
    }
    case msg::ChatLine:
        return decodeFixed<ChatLineMsg>(payload, [](WireReader& r, ChatLineMsg& m) { m.text = r.str(); });
    case msg::WorldSettings:
        return decodeFixed<WorldSettingsMsg>(payload, [](WireReader& r, WorldSettingsMsg& m) {
            m.hour = r.u8();
            m.minute = r.u8();
            m.weather = r.str();
        });
    case msg::SetPosition:
        return decodeFixed<SetPositionMsg>(payload, [](WireReader& r, SetPositionMsg& m) {
            m.position = r.vec3();
            m.heading = r.f32();
        });
    case msg::SetHealth:
        return decodeFixed<SetHealthMsg>(payload, [](WireReader& r, SetHealthMsg& m) {
            m.health = r.u16();
            m.armour = r.u8();
            m.reserved = r.u8();
        });
    case msg::HitTaken:
        return decodeFixed<HitTakenMsg>(payload, [](WireReader& r, HitTakenMsg& m) {
            m.attacker = r.u16();
            m.amount = r.u16();
            m.cause = r.u32();
        });
    case msg::PutInVehicle:
        return decodeFixed<PutInVehicleMsg>(payload, [](WireReader& r, PutInVehicleMsg& m) {
            m.vehicleId = r.u16();
            m.seat = r.i8();
        });
    // Fragment ends up here as well: pieces have to be joined first and the inner id passed in. So
    // do the client-to-server ids from 64 upwards.
    default:
        return {std::monostate{}, false};
    }
}

// Returns string literals, so the caller never frees them. Client-to-server ids are not listed and
// give "unknown".
const char* messageName(uint8_t id) {
    switch (id) {
    case msg::Fragment: return "Fragment";
    case msg::Welcome: return "Welcome";
    case msg::PlayerJoined: return "PlayerJoined";
    case msg::PlayerLeft: return "PlayerLeft";
    case msg::PlayerAppearance: return "PlayerAppearance";
    case msg::PlayerSnapshot: return "PlayerSnapshot";
    case msg::VehicleInfo: return "VehicleInfo";
    case msg::VehicleRemoved: return "VehicleRemoved";
    case msg::VehicleSnapshot: return "VehicleSnapshot";
    case msg::ResourceFileData: return "ResourceFileData";
    case msg::ResourceStart: return "ResourceStart";
    case msg::ResourceStop: return "ResourceStop";
    case msg::ClientEvent: return "ClientEvent";
    case msg::ChatLine: return "ChatLine";
    case msg::WorldSettings: return "WorldSettings";
    case msg::SetPosition: return "SetPosition";
    case msg::SetHealth: return "SetHealth";
    case msg::HitTaken: return "HitTaken";
    case msg::PutInVehicle: return "PutInVehicle";
    default: return "unknown";
    }
}

// The vehicle part is appended directly behind the player state, with no marker or length written
// here between them; without a vehicle the payload simply ends earlier.
Bytes encodePlayerStateUpdate(const PlayerStateBlock& state, const std::optional<VehiclePart>& vehicle) {
    WireWriter w;
    state.write(w);
    if (vehicle) {
        w.u16(vehicle->vehicleId);
        vehicle->state.write(w);
    }
    return w.bytes;
}

Bytes encodeAppearanceUpdate(const AppearanceBlock& appearance) {
    WireWriter w;
    appearance.write(w);
    return w.bytes;
}

Bytes encodeChatInput(const std::string& text) {
    WireWriter w;
    w.str(text);
    return w.bytes;
}

Bytes encodeNetEvent(const std::string& name, const std::vector<ScriptValue>& args) {
    return encodeNetEventRaw(name, encodeArgBlock(args));
}

// The block is appended as given, with no check and no length prefix, so a malformed block can be
// sent too. encodeNetEvent passes through here with a block built from values.
Bytes encodeNetEventRaw(const std::string& name, const Bytes& argBlock) {
    WireWriter w;
    w.str(name).raw(argBlock);
    return w.bytes;
}

Bytes encodeHitReport(uint16_t victim, uint16_t amount, uint32_t cause) {
    WireWriter w;
    w.u16(victim).u16(amount).u32(cause);
    return w.bytes;
}

Bytes encodeDeathReport(uint16_t killer, uint32_t cause) {
    WireWriter w;
    w.u16(killer).u32(cause);
    return w.bytes;
}

Bytes encodeSpawnReport(const Vec3& position) {
    WireWriter w;
    w.vec3(position);
    return w.bytes;
}

Bytes encodeClientReady() { return {}; }

void writeHeader(WireWriter& w, Kind kind) { w.u8(kMagic0).u8(kMagic1).u8(static_cast<uint8_t>(kind)); }

// The result is exactly totalBytes long. Header and id take 3 + 4 = 7 bytes, so the default of 64
// adds 57 zero bytes.
Bytes makeInfoQuery(uint32_t queryId, size_t totalBytes) {
    WireWriter w;
    writeHeader(w, Kind::InfoQuery);
    w.u32(queryId);
    // The filler is what makes a query worth answering: a reply is never
    // longer than the query, so spoofed small queries cannot amplify.
    while (w.size() < totalBytes) w.u8(0);
    // Matters only for totals under 7, where it cuts the query short: 5 leaves the header and two
    // bytes of the id.
    w.bytes.resize(totalBytes);
    return w.bytes;
}

Bytes makeConnect(uint16_t version, uint32_t token, const std::string& name) {
    WireWriter w;
    writeHeader(w, Kind::Connect);
    w.u16(version).u32(token).str(name);
    return w.bytes;
}

Bytes makeDisconnect(uint32_t token) {
    WireWriter w;
    writeHeader(w, Kind::Disconnect);
    w.u32(token);
    return w.bytes;
}

InfoReply decodeInfoReply(const Bytes& datagram) {
    InfoReply reply;
    // Without this guard the subtraction below would wrap around for a datagram shorter than the
    // header. The early return leaves complete false.
    if (datagram.size() < 3) return reply;
    // The header is skipped, not verified; queryInfo in the client checks the kind byte before it
    // returns a reply.
    WireReader r(datagram.data() + 3, datagram.size() - 3);
    reply.queryId = r.u32();
    reply.version = r.u16();
    reply.name = r.str();
    reply.players = r.u16();
    reply.maxPlayers = r.u16();
    reply.gamemode = r.str();
    reply.complete = r.exact();
    return reply;
}

// Sequence numbers and the ack come straight from the caller, so a test can build gaps, repeats or
// stale acks.
Bytes makeDataPacket(uint32_t token, uint16_t packetSeq, uint16_t ack, const std::vector<Record>& records) {
    WireWriter w;
    writeHeader(w, Kind::Data);
    w.u32(token).u16(packetSeq).u16(ack);
    for (const auto& rec : records) {
        w.u8(rec.id).u8(rec.reliable ? 1 : 0);
        // Only reliable records carry a sequence number. A 5-byte payload therefore takes 6 + 5 =
        // 11 bytes when reliable and 4 + 5 = 9 otherwise.
        if (rec.reliable) w.u16(rec.seq);
        // The length field has 16 bits, so a payload must not exceed 65535 bytes.
        w.u16(static_cast<uint16_t>(rec.payload.size())).raw(rec.payload);
    }
    return w.bytes;
}

}  // namespace vyr::testclient
