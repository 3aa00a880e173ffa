// A stream of datagrams from several addresses into an in-process Server that
// has admitted players, a started resource with net events, commands and
// event handlers, and a stepped clock. The input is read as a sequence of
// records (address, operation, operands); most operations build well-formed
// packets around fuzzed payloads so that the handlers behind the channel are
// reached, and one passes raw bytes. After every record the server's tables
// must still agree with each other.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/bytes.h"
#include "net/fragment.h"
#include "net/protocol.h"
#include "script/host.h"
#include "server/server.h"

namespace {

using namespace vyr;
using vyr::fuzz::fuzzCheck;

constexpr size_t kAddresses = 5;
// The main loop reads datagrams into a buffer of this size.
constexpr size_t kMaxDatagram = 2048;

const NetAddress kFrom[kAddresses] = {
    {0x7F000002u, 5000}, {0x7F000002u, 5001}, {0x7F000003u, 5000}, {0x7F000004u, 6000}, {0x7F000002u, 5002},
};

const char* const kManifest = R"LUA(
description 'fuzz resource'
server_script 'server.lua'
client_scripts { 'client.lua', 'big.lua' }
)LUA";

// Handlers that answer, re-encode fuzzed arguments, drop players from inside
// events, cancel events and create vehicles: the paths where script code and
// the core meet.
const char* const kServerScript = R"LUA(
RegisterNetEvent('fz:echo', function(...)
  TriggerClientEvent('fz:echo', source, ...)
  TriggerClientEvent('fz:all', -1, select('#', ...))
end)
RegisterNetEvent('fz:drop', function() DropPlayer(source, 'fz') end)
RegisterNetEvent('fz:json', function(s)
  if type(s) == 'string' then
    local v = json.decode(s)
    local ok, text = pcall(json.encode, v)
    if ok then TriggerClientEvent('fz:json', source, text) end
  end
end)
RegisterNetEvent('fz:car', function(model, x)
  if type(x) ~= 'number' then x = 0.0 end
  local id = CreateVehicle(tonumber(model) or 1, x + 0.0, 0.0, 0.0, 0.0)
  PutPlayerInVehicle(source, id, -1)
end)
RegisterNetEvent('fz:wipe', function()
  for _, v in ipairs(GetAllVehicles()) do DeleteVehicle(v) end
end)
RegisterNetEvent('fz:move', function(x, y, z)
  if type(x) == 'number' and type(y) == 'number' and type(z) == 'number' then
    SetPlayerPosition(source, x, y, z)
  end
end)
AddEventHandler('playerConnecting', function(name)
  if name == 'Refused' then CancelEvent() end
  if name == 'Vanish' then DropPlayer(source, 'gone') end
end)
AddEventHandler('chatMessage', function(src, name, text)
  if text == 'hush' then CancelEvent() end
  if text == 'bye' then DropPlayer(src, 'bye') end
end)
AddEventHandler('playerHit', function(victim)
  if victim % 2 == 0 then DropPlayer(victim, 'hit') end
end)
AddEventHandler('playerDropped', function() DropPlayer(source, 'again') end)
AddEventHandler('playerSpawned', function(pos) SetWeather('RAIN') end)
RegisterCommand('fzcmd', function(src, args, raw)
  SendChatMessage(src, raw)
  if args[1] == 'kick' then DropPlayer(src, 'cmd') end
end, false)
Citizen.CreateThread(function()
  while true do
    Citizen.Wait(100)
    TriggerClientEvent('fz:tick', -1, GetGameTimer())
  end
end)
CreateVehicle('adder', 1.0, 2.0, 3.0, 90.0)
CreateVehicle(1234, 5.0, 6.0, 7.0)
)LUA";

void setUpFolder() {
    const auto& dir = vyr::fuzz::workFolder();
    vyr::fuzz::writeFile(dir / "resources/fz/fxmanifest.lua", kManifest);
    vyr::fuzz::writeFile(dir / "resources/fz/server.lua", kServerScript);
    vyr::fuzz::writeFile(dir / "resources/fz/client.lua", "print('client')\n");
    // Over 1000 bytes, so every admission also ships a fragmented file.
    vyr::fuzz::writeFile(dir / "resources/fz/big.lua", "-- " + std::string(2500, 'x') + "\n");
}

std::vector<uint8_t> header(PacketKind kind) {
    ByteWriter w;
    writePacketHeader(w, kind);
    return w.buf;
}

class Session {
public:
    explicit Session(FuzzedDataProvider& in) : in_(in) {}

    void run() {
        server_.consoleEnabled = false;
        server_.clock = [this] { return now_; };
        server_.script = std::make_unique<ScriptHost>(server_.game);
        server_.config.set("resources", "fz");
        server_.config.set("max_per_ip", "2");
        server_.config.set("maxplayers", "4");
        server_.config.set("minute_seconds", "0.5");
        server_.readSettings();
        if (!server_.script->init(now_)) return;
        server_.startConfiguredResources(now_);
        server_.startLoop(now_);

        // Three players are in before the fuzzed records begin.
        for (size_t a = 0; a < 3; ++a) {
            connect(a, 1, 0x100u + static_cast<uint32_t>(a), "Player" + std::to_string(a));
            dataRecord(a, MsgId::ClientReady, {}, true);
        }
        checkTables();

        while (in_.remaining_bytes() > 0) {
            step();
            checkTables();
        }
        // A few ticks after the last record flush what the handlers queued.
        for (int i = 0; i < 3; ++i) advance(0.06);
        checkTables();
        server_.script->shutdown();
    }

private:
    Player* at(size_t a) {
        return server_.player(server_.playerByAddr.find(addressKey(kFrom[a])));
    }

    void feed(size_t a, const std::vector<uint8_t>& datagram) {
        const size_t n = datagram.size() < kMaxDatagram ? datagram.size() : kMaxDatagram;
        server_.handlePacket(kFrom[a], datagram.data(), n);
    }

    void connect(size_t a, uint16_t version, uint32_t token, const std::string& name) {
        ByteWriter w;
        writePacketHeader(w, PacketKind::Connect);
        w.u16(version);
        w.u32(token);
        w.str(name);
        feed(a, w.buf);
    }

    void advance(double seconds) {
        now_ += seconds;
        server_.runPass(now_);
    }

    // The token the server expects from this address, or a fuzzed one part
    // of the time (and always when nobody is there).
    uint32_t token(size_t a) {
        Player* p = at(a);
        if (p && in_.ConsumeIntegralInRange<int>(0, 7) != 0) return p->conn.token;
        return in_.ConsumeIntegral<uint32_t>();
    }

    // One Data packet carrying one record with the right token and the next
    // expected sequence number.
    void dataRecord(size_t a, uint8_t id, const std::vector<uint8_t>& payload, bool reliable) {
        Player* p = at(a);
        if (!p) return;
        ByteWriter w;
        writePacketHeader(w, PacketKind::Data);
        w.u32(p->conn.token);
        w.u16(0);
        w.u16(static_cast<uint16_t>(p->conn.nextSendSeq - 1));
        w.u8(id);
        w.u8(reliable ? 1 : 0);
        if (reliable) w.u16(static_cast<uint16_t>(p->conn.lastRecvSeq + 1));
        w.u16(static_cast<uint16_t>(payload.size()));
        w.raw(payload.data(), payload.size());
        feed(a, w.buf);
    }

    uint8_t messageId() {
        static const uint8_t kIds[] = {MsgId::Fragment,  MsgId::PlayerStateUpdate, MsgId::AppearanceUpdate,
                                       MsgId::ChatInput, MsgId::NetEvent,          MsgId::HitReport,
                                       MsgId::DeathReport, MsgId::SpawnReport,     MsgId::ClientReady};
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) return in_.ConsumeIntegral<uint8_t>();
        return in_.PickValueInArray(kIds);
    }

    std::vector<uint8_t> bytes(size_t most) {
        return in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, most));
    }

    void dataPacket(size_t a) {
        Player* p = at(a);
        ByteWriter w;
        writePacketHeader(w, PacketKind::Data);
        w.u32(token(a));
        w.u16(in_.ConsumeIntegral<uint16_t>());
        if (p && in_.ConsumeBool())
            w.u16(static_cast<uint16_t>(p->conn.nextSendSeq - 1 - in_.ConsumeIntegralInRange<int>(0, 3)));
        else
            w.u16(in_.ConsumeIntegral<uint16_t>());
        const int records = in_.ConsumeIntegralInRange<int>(0, 6);
        uint16_t seq = p ? static_cast<uint16_t>(p->conn.lastRecvSeq + 1) : 1;
        for (int i = 0; i < records && w.size() < kMaxDatagram; ++i) {
            w.u8(messageId());
            const bool reliable = in_.ConsumeBool();
            w.u8(reliable ? 1 : static_cast<uint8_t>(in_.ConsumeIntegral<uint8_t>() & 0xFE));
            if (reliable) {
                // Mostly the next expected number, sometimes a resend or a gap.
                const int mode = in_.ConsumeIntegralInRange<int>(0, 5);
                w.u16(mode == 0 ? static_cast<uint16_t>(seq - 1) : mode == 1 ? in_.ConsumeIntegral<uint16_t>() : seq);
                if (mode > 1) ++seq;
            }
            std::vector<uint8_t> payload = bytes(1200);
            // Sometimes a length that claims more than is there.
            const uint16_t claimed = in_.ConsumeIntegralInRange<int>(0, 15) == 0
                                         ? in_.ConsumeIntegral<uint16_t>()
                                         : static_cast<uint16_t>(payload.size());
            w.u16(claimed);
            w.raw(payload.data(), payload.size());
        }
        feed(a, w.buf);
    }

    // A client message of any size cut into Fragment pieces, each in its own
    // packet with the right sequence number; the total may lie.
    void fragments(size_t a) {
        const uint8_t inner = messageId();
        std::vector<uint8_t> payload = bytes(4000);
        // Payloads that the fuzzer cannot spell out are padded to length.
        payload.resize(payload.size() + in_.ConsumeIntegralInRange<size_t>(0, 3000), 0);
        uint32_t total = static_cast<uint32_t>(payload.size());
        const int lie = in_.ConsumeIntegralInRange<int>(0, 7);
        if (lie == 0) total = in_.ConsumeIntegral<uint32_t>();
        if (lie == 1) total = kFragmentLimit + in_.ConsumeIntegralInRange<uint32_t>(0, 2);
        // At most about 64 pieces: every piece is a datagram of its own, and
        // thousands of one-byte pieces only slow the fuzzer down.
        const size_t chunk =
            std::max(in_.ConsumeIntegralInRange<size_t>(1, kFragmentSize), payload.size() / 64 + 1);
        size_t off = 0;
        do {
            const size_t n = payload.size() - off < chunk ? payload.size() - off : chunk;
            ByteWriter piece;
            piece.u8(in_.ConsumeIntegralInRange<int>(0, 15) == 0 ? in_.ConsumeIntegral<uint8_t>() : inner);
            piece.u32(total);
            piece.raw(payload.data() + off, n);
            dataRecord(a, MsgId::Fragment, piece.buf, true);
            off += n;
        } while (off < payload.size());
    }

    void netEvent(size_t a) {
        static const char* const kNames[] = {"fz:echo", "fz:drop", "fz:json", "fz:car", "fz:wipe", "fz:move",
                                             "nobody:listens", "playerDropped", ""};
        ByteWriter w;
        w.str(in_.ConsumeBool() ? std::string(in_.PickValueInArray(kNames)) : in_.ConsumeRandomLengthString(40));
        const std::vector<uint8_t> args = bytes(1000);
        w.raw(args.data(), args.size());
        dataRecord(a, MsgId::NetEvent, w.buf, in_.ConsumeBool());
    }

    void chat(size_t a) {
        static const char* const kLines[] = {"hello", "hush", "bye", "/fzcmd a b", "/fzcmd kick", "/nosuch", "/"};
        ByteWriter w;
        w.str(in_.ConsumeBool() ? std::string(in_.PickValueInArray(kLines)) : in_.ConsumeRandomLengthString(300));
        dataRecord(a, MsgId::ChatInput, w.buf, in_.ConsumeBool());
    }

    // A state report that drives one of the first few vehicles (or tries to).
    void stateUpdate(size_t a) {
        ByteWriter w;
        auto coord = [&] { return static_cast<float>(in_.ConsumeIntegralInRange<int>(-1000, 1000)); };
        for (int i = 0; i < 3; ++i) w.f32(coord());
        for (int i = 0; i < 3; ++i) w.f32(in_.ConsumeFloatingPoint<float>());
        w.f32(in_.ConsumeFloatingPoint<float>());
        w.u16(in_.ConsumeIntegral<uint16_t>());
        w.u16(in_.ConsumeIntegral<uint16_t>());
        w.u16(in_.ConsumeIntegral<uint16_t>());
        w.u32(in_.ConsumeIntegral<uint32_t>());
        for (int i = 0; i < 3; ++i) w.f32(in_.ConsumeFloatingPoint<float>());
        const uint16_t vehicle = static_cast<uint16_t>(in_.ConsumeIntegralInRange<int>(0, 5));
        w.u16(vehicle);
        w.i8(in_.ConsumeBool() ? -1 : in_.ConsumeIntegral<int8_t>());
        if (in_.ConsumeBool()) {
            w.u16(in_.ConsumeBool() ? vehicle : static_cast<uint16_t>(in_.ConsumeIntegralInRange<int>(0, 5)));
            const std::vector<uint8_t> block = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(40, 49));
            w.raw(block.data(), block.size());
        }
        // Sometimes cut short anywhere.
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) w.buf.resize(in_.ConsumeIntegralInRange<size_t>(0, w.size()));
        dataRecord(a, MsgId::PlayerStateUpdate, w.buf, in_.ConsumeBool());
    }

    void hit(size_t a) {
        ByteWriter w;
        w.u16(static_cast<uint16_t>(in_.ConsumeIntegralInRange<int>(0, 6)));
        w.u16(in_.ConsumeIntegral<uint16_t>());
        w.u32(in_.ConsumeIntegral<uint32_t>());
        dataRecord(a, in_.ConsumeBool() ? MsgId::HitReport : MsgId::DeathReport, w.buf, in_.ConsumeBool());
    }

    void step() {
        const size_t a = in_.ConsumeIntegralInRange<size_t>(0, kAddresses - 1);
        switch (in_.ConsumeIntegralInRange<int>(0, 10)) {
            case 0:
                feed(a, bytes(kMaxDatagram));
                break;
            case 1: {
                std::vector<uint8_t> d = header(static_cast<PacketKind>(in_.ConsumeIntegralInRange<int>(0, 9)));
                const std::vector<uint8_t> rest = bytes(200);
                d.insert(d.end(), rest.begin(), rest.end());
                feed(a, d);
                break;
            }
            case 2: {
                static const char* const kNames[] = {"Player0", "Player1", "Refused", "Vanish", "Я", " ", "Newcomer"};
                const uint16_t version = in_.ConsumeIntegralInRange<int>(0, 7) == 0 ? in_.ConsumeIntegral<uint16_t>() : 1;
                const uint32_t tok = in_.ConsumeBool() ? 0x100u + static_cast<uint32_t>(a) : in_.ConsumeIntegral<uint32_t>();
                const std::string name =
                    in_.ConsumeBool() ? std::string(in_.PickValueInArray(kNames)) : in_.ConsumeRandomLengthString(40);
                connect(a, version, tok, name);
                break;
            }
            case 3: {
                std::vector<uint8_t> d = header(PacketKind::InfoQuery);
                const std::vector<uint8_t> rest = bytes(120);
                d.insert(d.end(), rest.begin(), rest.end());
                feed(a, d);
                break;
            }
            case 4: {
                ByteWriter w;
                writePacketHeader(w, PacketKind::Disconnect);
                if (in_.ConsumeIntegralInRange<int>(0, 3) != 0) w.u32(token(a));
                feed(a, w.buf);
                break;
            }
            case 5:
                dataPacket(a);
                break;
            case 6:
                fragments(a);
                break;
            case 7:
                netEvent(a);
                break;
            case 8:
                chat(a);
                break;
            case 9:
                if (in_.ConsumeBool()) stateUpdate(a); else hit(a);
                break;
            case 10:
                // Up to 25 s: ticks, resends, the world clock and time-outs.
                advance(in_.ConsumeIntegralInRange<int>(0, 25000) / 1000.0);
                break;
        }
    }

    // The player table and the address index describe the same players, and
    // no buffer outgrows its limit.
    void checkTables() {
        fuzzCheck(server_.players.size() == server_.playerByAddr.size(), "players and address index differ in size");
        fuzzCheck(server_.players.size() <= static_cast<size_t>(server_.maxPlayers), "more players than slots");
        server_.playerByAddr.forEach([this](uint64_t key, uint16_t id) {
            Player* p = server_.player(id);
            fuzzCheck(p != nullptr, "address index names a missing player");
            fuzzCheck(p && addressKey(p->conn.address) == key, "address index disagrees with the connection");
        });
        for (const auto& [id, p] : server_.players) {
            fuzzCheck(id != 0 && p->id == id, "player id 0 or filed under another id");
            fuzzCheck(p->fragmentBuffer.size() <= kFragmentLimit, "fragment buffer beyond its limit");
            fuzzCheck(p->conn.reliableQueue.size() < 100000, "reliable queue runs away");
        }
        for (const auto& [id, v] : server_.vehicles) {
            fuzzCheck(v.driver == 0 || server_.player(v.driver) != nullptr, "a vehicle driven by a missing player");
        }
    }

    FuzzedDataProvider& in_;
    Server server_;
    double now_ = 100.0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Session session(in);
    session.run();
    return 0;
}
