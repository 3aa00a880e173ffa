// Admission, refusals, the info reply and removal of players, driven through
// handlePacket as datagrams would arrive.
#include <string>
#include <vector>

#include "server_fixture.h"

namespace vyr::unit {
namespace {

// Builds the whole InfoReply byte by byte, so the tests compare exact wire bytes and a moved or
// resized field fails them. The order of the writes is the layout. The 1 after the query id is
// spelled out here, so a change to the server's value shows up as a mismatch.
std::vector<uint8_t> expectedInfoReply(uint32_t queryId, const std::string& name, uint16_t count,
                                       uint16_t slots, const std::string& gamemode) {
    ByteWriter w;
    writePacketHeader(w, PacketKind::InfoReply);
    w.u32(queryId);
    w.u16(1);
    w.str(name);
    w.u16(count);
    w.u16(slots);
    w.str(gamemode);
    return w.buf;
}

// The two fields that readDeny takes out of a Deny datagram: the token of the refused Connect and
// the text shown as the reason.
struct Deny {
    uint32_t token = 0;
    std::string reason;
};

// Reading starts at offset 3, past the two magic bytes and the kind. The final check needs the
// reason to end exactly where the datagram does, so trailing bytes fail as much as a short packet.
// When it returns false after the kind check, out may already hold partly read values.
bool readDeny(const Datagram& d, Deny& out) {
    if (d.kind() != static_cast<uint8_t>(PacketKind::Deny)) return false;
    ByteReader r(d.bytes.data(), d.bytes.size(), 3);
    out.token = r.u32();
    out.reason = r.str();
    return r.ok && r.remaining() == 0;
}

// An Accept is exactly 9 bytes: 3 of header, 4 of token, 2 of player id. The size test comes
// first, so an Accept that grew a field is rejected even if its start still parses.
bool readAccept(const Datagram& d, uint32_t& token, uint16_t& id) {
    if (d.kind() != static_cast<uint8_t>(PacketKind::Accept) || d.bytes.size() != 9) return false;
    ByteReader r(d.bytes.data(), d.bytes.size(), 3);
    token = r.u32();
    id = r.u16();
    return r.ok;
}

using AdmissionTest = ServerTest;

TEST_F(AdmissionTest, InfoReplyEchoesTheQueryAndDescribesTheServer) {
    admit("Alice", 7);
    server.maxPlayers = 32;
    feed(peer.at(), infoQuery(0xDEADBEEF, 200));
    Datagram d;
    ASSERT_TRUE(peer.next(d));
    EXPECT_EQ(d.bytes, expectedInfoReply(0xDEADBEEF, "Test server", 1, 32, "test"));
}

// With a 100-byte name the full reply is 121 bytes: 11 up to the first letter of the name, 100 of
// name, 10 after it. A 64-byte query gets the first 64, which end inside the name after 53
// letters. The reply is cut, not dropped or rebuilt with a shorter name, and the player count and
// slots lie beyond the cut.
TEST_F(AdmissionTest, InfoReplyIsNeverLongerThanTheQuery) {
    server.name = std::string(100, 'N');
    const auto full = expectedInfoReply(7, server.name, 0, 64, "test");
    ASSERT_GT(full.size(), 64u);
    feed(peer.at(), infoQuery(7, 64));
    Datagram d;
    ASSERT_TRUE(peer.next(d));
    EXPECT_EQ(d.bytes, std::vector<uint8_t>(full.begin(), full.begin() + 64));
}

// 63 is one below the smallest query that is answered; the previous test shows 64 getting a reply.
// sentBefore asks for a marker reply and returns what arrived ahead of it, so an empty list proves
// silence without waiting for a time-out.
TEST_F(AdmissionTest, InfoQueryUnder64BytesGetsNoReply) {
    feed(peer.at(), infoQuery(9, 63));
    EXPECT_TRUE(sentBefore(peer.at()).empty());
}

TEST_F(AdmissionTest, DatagramsFailingTheHeaderOrOfServerKindsAreIgnored) {
    // Empty, one-byte and two-byte datagrams end before the kind byte, so the handler must check
    // the length before it looks at the header. The last two entries have one wrong magic byte
    // each.
    const std::vector<std::vector<uint8_t>> ignored = {
        {},
        {0x56},
        {0x56, 0x59},
        {0x56, 0x59, 0x06},  // Data from an address without a player
        {0x57, 0x59, 0x01},
        {0x56, 0x58, 0x03},
    };
    for (const auto& bytes : ignored) feed(peer.at(), bytes);
    // A well-formed query and connect under a foreign magic or kind: ignored too.
    for (uint8_t kind : {0, 2, 4, 5, 8, 9, 255}) {
        // The packet is a query that would be answered if its kind were left alone, so the changed
        // byte is the sole reason for silence.
        auto bytes = infoQuery(1, 64);
        bytes[2] = kind;
        feed(peer.at(), bytes);
    }
    // The second magic byte is changed in a Connect that would otherwise admit Alice, which is why
    // the player tables are checked below as well as the replies.
    auto badMagic = connectPacket(1, 5, "Alice");
    badMagic[1] = 0x58;
    feed(peer.at(), badMagic);
    EXPECT_TRUE(sentBefore(peer.at()).empty());
    EXPECT_TRUE(server.players.empty());
    // The address table is checked apart from the players, because an entry left there would point
    // at an id nobody holds.
    EXPECT_TRUE(server.playerByAddr.empty());
}

// The Connect is 16 bytes: 3 of header, 2 of version, 4 of token, 2 of nick length, 5 of nick.
// Lengths 3 to 15 therefore stop inside or between the fields after the header. A half-read
// Connect must not be answered with a Deny either, since its token may be incomplete.
TEST_F(AdmissionTest, TruncatedConnectIsIgnoredWithoutReply) {
    auto bytes = connectPacket(1, 5, "Alice");
    for (size_t n = 3; n < bytes.size(); ++n) server.handlePacket(peer.at(), bytes.data(), n);
    EXPECT_TRUE(sentBefore(peer.at()).empty());
    EXPECT_TRUE(server.players.empty());
}

// One row of the refusal table: the Connect to send, the limits in force when it arrives, who is
// already on the server and the text expected back.
struct RefusalCase {
    const char* label;
    uint16_t version;
    std::string nick;
    int maxPlayers;
    int maxPerIp;
    std::vector<std::string> present;  // admitted first, from the same IPv4 address
    std::string reason;
};

// Besides the texts, the table fixes which reason wins when several apply: the version before a
// full server, a full server before a taken nick, a taken nick before the per-address limit.
// Reordering the server's checks breaks the rows with "before" in their label.
TEST_F(AdmissionTest, EachRefusalSendsOneDenyWithItsReason) {
    const std::string version = "Версия клиента не совпадает с сервером. Обновите лаунчер.";
    const std::string shortName = "Слишком короткий ник";
    const std::string full = "Сервер заполнен";
    const std::string taken = "Этот ник уже занят на сервере";
    const std::string perIp = "Слишком много подключений с вашего IP";
    const std::vector<RefusalCase> cases = {
        {"wrong version", 2, "Alice", 64, 4, {}, version},
        {"version before full", 2, "Alice", 1, 4, {"Bob"}, version},
        {"version zero", 0, "Alice", 64, 4, {}, version},
        {"one byte", 1, "a", 64, 4, {}, shortName},
        {"blanks and controls only", 1, "  \x01\x02\t \x7f ", 64, 4, {}, shortName},
        {"full", 1, "Alice", 2, 4, {"Bob", "Carl"}, full},
        {"full before taken", 1, "Bob", 1, 4, {"Bob"}, full},
        {"taken", 1, "Bob", 64, 4, {"Bob"}, taken},
        {"taken after trimming", 1, "  Bob \t", 64, 4, {"Bob"}, taken},
        {"per address", 1, "Dave", 64, 2, {"Bob", "Carl"}, perIp},
        {"taken before per address", 1, "Carl", 64, 2, {"Bob", "Carl"}, taken},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Both tables are emptied together, since playerByAddr holds ids that must exist in
        // players.
        server.players.clear();
        server.playerByAddr.clear();
        // Wide limits let the players in `present` be admitted whatever the previous row left
        // behind; the row's own limits are set only after that.
        server.maxPlayers = 64;
        server.maxPerIp = 4;
        for (const auto& n : c.present) admit(n, 9);
        server.maxPlayers = c.maxPlayers;
        server.maxPerIp = c.maxPerIp;
        const size_t before = server.players.size();

        // This is the same IPv4 address as the players in `present`, so they count against
        // maxPerIp, but a port of its own, so the Connect is not taken for a repeat from one of
        // them.
        const NetAddress from = peer.at(9);
        connect(from, c.nick, 0xA1B2C3D4, c.version);
        auto got = sentBefore(from);
        // One Deny and nothing else; ASSERT is needed because got[0] is read next.
        ASSERT_EQ(got.size(), 1u);
        Deny deny;
        ASSERT_TRUE(readDeny(got[0], deny));
        EXPECT_EQ(deny.token, 0xA1B2C3D4u);
        EXPECT_EQ(deny.reason, c.reason);
        // A refusal leaves no trace: the player count is unchanged and the endpoint maps to no id.
        EXPECT_EQ(server.players.size(), before);
        EXPECT_EQ(idAt(from), 0);
    }
}

// Bans run on wall-clock time through unixClock, separate from the stepped `now` of the fixture.
// An end time of 0 means the ban has no end.
TEST_F(AdmissionTest, BannedAddressesAreRefusedWithTheReasonUntilTheBanEnds) {
    int64_t unixNow = 1800000000;
    // The lambda captures by reference, so raising unixNow later moves the server's clock without
    // setting it again.
    server.unixClock = [&] { return unixNow; };
    const NetAddress banned = peer.at(9);
    const NetAddress forever = peer.at(8);
    server.bans.add(banned.ip, unixNow + 60, "читы");
    server.bans.add(forever.ip, 0, "");
    const std::string refused = "Вы заблокированы на этом сервере";
    struct Case {
        const char* label;
        NetAddress from;
        uint16_t version;
        std::string reason;
    };
    // The message is put together from parts: the end time appears only for a ban that has one,
    // and the reason only when it is not empty. The second row sends version 2 and still gets the
    // ban text, so the ban check comes before the version check.
    const std::vector<Case> cases = {
        {"until a time, with a reason", banned, kProtocolVersion, refused + " до " + localDateTime(unixNow + 60) + ": читы"},
        {"the ban is said before the version", banned, 2, refused + " до " + localDateTime(unixNow + 60) + ": читы"},
        {"for ever, without a reason", forever, kProtocolVersion, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        connect(c.from, "Alice", 0xA1B2C3D4, c.version);
        auto got = sentBefore(c.from);
        ASSERT_EQ(got.size(), 1u);
        Deny deny;
        ASSERT_TRUE(readDeny(got[0], deny));
        EXPECT_EQ(deny.reason, c.reason);
        EXPECT_EQ(idAt(c.from), 0);
    }
    // The clock now equals the end of the first ban. That moment already counts as over, so Alice
    // gets in, while the ban with end 0 still holds.
    unixNow += 60;
    EXPECT_NE(connect(banned, "Alice", 0xA1B2C3D4), 0);
    EXPECT_EQ(connect(forever, "Bob", 0xA1B2C3D5), 0);
}

TEST_F(AdmissionTest, AcceptCarriesTheTokenAndTheNewId) {
    const NetAddress from = peer.at(3);
    // The capture has to exist before the Connect, or the line about the admission would go
    // elsewhere.
    LogCapture log;
    const uint16_t id = connect(from, "  Alice  ", 0x01020304);
    ASSERT_EQ(id, 1);
    EXPECT_EQ(log.count("Подключился Alice (id 1, 127.0.0.3)"), 1u) << log.text();
    Datagram d;
    ASSERT_TRUE(peer.next(d));
    uint32_t token = 0;
    uint16_t acceptedId = 0;
    ASSERT_TRUE(readAccept(d, token, acceptedId));
    EXPECT_EQ(token, 0x01020304u);
    EXPECT_EQ(acceptedId, 1);

    Player* p = server.player(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "Alice");
    EXPECT_EQ(p->conn.address, from);
    EXPECT_EQ(p->conn.token, 0x01020304u);
    // Admission itself counts as hearing from the client, so silence is measured from here and not
    // from zero.
    EXPECT_EQ(p->conn.lastRecvTime, now);
    EXPECT_TRUE(sentBefore(from).empty());  // exactly one Accept
}

TEST_F(AdmissionTest, NicknamesAreCountedInBytesAndCutToTwentyFourLetters) {
    // This letter takes two bytes in UTF-8, enough for the minimum that the one-byte "a" fails in
    // the refusal table.
    EXPECT_NE(connect(loopback(1, 50001), "Я"), 0);
    std::string thirty, twentyFour;
    for (int i = 0; i < 30; ++i) thirty += "Ж";
    for (int i = 0; i < 24; ++i) twentyFour += "Ж";
    const uint16_t id = connect(loopback(1, 50002), thirty);
    ASSERT_NE(id, 0);
    // Thirty letters are 60 bytes and the kept 24 are 48. A limit of 24 bytes would have left 12
    // letters, so the upper limit counts letters although the lower one counts bytes.
    EXPECT_EQ(server.player(id)->name, twentyFour);
    // Case counts when names are compared.
    EXPECT_NE(connect(loopback(1, 50003), "я"), 0);
}

// A client whose Accept was lost sends its Connect again. The same endpoint and token must yield
// the same answer with no side effects, or the client would get its initial state twice.
TEST_F(AdmissionTest, RepeatedConnectWithSameTokenGetsSameAcceptAndNoSecondPlayer) {
    admit("Other", 3);
    const NetAddress from = peer.at();
    const uint16_t id = connect(from, "Alice", 77);
    ASSERT_EQ(id, 2);
    // Both queues are noted before the repeat: Alice's would grow from a second initial state,
    // Other's from a second round of announcements.
    const auto queued = reliableIds(*server.player(id));
    const auto otherQueued = reliableIds(*server.player(1));
    Datagram first, second;
    ASSERT_TRUE(peer.next(first));

    EXPECT_EQ(connect(from, "Alice", 77), id);
    ASSERT_TRUE(peer.next(second));
    EXPECT_EQ(second.bytes, first.bytes);
    EXPECT_EQ(server.players.size(), 2u);
    EXPECT_EQ(reliableIds(*server.player(id)), queued);  // no second initial state
    EXPECT_EQ(reliableIds(*server.player(1)), otherQueued);
    EXPECT_TRUE(sentBefore(from).empty());
}

TEST_F(AdmissionTest, ReconnectWithNewTokenReplacesTheOldPlayer) {
    const NetAddress from = peer.at();
    ASSERT_EQ(connect(from, "Alice", 1), 1);
    speak(from, 1);
    // `other` stays usable while Alice's player is replaced because the table holds players by
    // pointer, so removing one does not move another.
    Player& other = admit("Bob", 3);
    // Marks the old Player object. Id 1 is given out again below, so the id alone could not show
    // that a new object was made.
    server.player(1)->hasState = true;
    clearAllQueues();
    Datagram accept;
    // Takes the first Accept off the socket so that the later sentBefore calls see only newer
    // packets.
    ASSERT_TRUE(peer.next(accept));

    // A live session is never replaced: only one silent for a while.
    EXPECT_EQ(connect(from, "Alice", 2), 1);
    // The id returned above belongs to the old session: its token is unchanged, and the second
    // Connect got no reply.
    EXPECT_EQ(server.player(1)->conn.token, 1u);
    EXPECT_TRUE(sentBefore(from).empty());
    // The clock moves by exactly reconnectSilence since the last packet, and that is already
    // enough for a replacement.
    now += server.settings.limits.reconnectSilence;
    EXPECT_EQ(connect(from, "Alice", 2), 1);
    // Without this Data packet the new session would stay unannounced and Bob's queue would hold
    // PlayerLeft alone.
    speak(from, 2);
    Player* fresh = server.player(1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->conn.token, 2u);
    EXPECT_FALSE(fresh->hasState);
    EXPECT_EQ(server.players.size(), 2u);
    EXPECT_EQ(server.playerByAddr.size(), 2u);

    // The others saw the old player leave, then the new one arrive.
    ASSERT_EQ(reliableIds(other), (std::vector<uint8_t>{MsgId::PlayerLeft, MsgId::PlayerJoined}));
    // The payload is the id as 16 bits, low byte first: player 1 is {1, 0}.
    EXPECT_EQ(other.conn.reliableQueue[0].data, (std::vector<uint8_t>{1, 0}));

    // The old session is not notified; only the new Accept arrives.
    auto got = sentBefore(from);
    ASSERT_EQ(got.size(), 1u);
    uint32_t token = 0;
    uint16_t id = 0;
    ASSERT_TRUE(readAccept(got[0], token, id));
    EXPECT_EQ(token, 2u);
    EXPECT_EQ(id, 1);
}

// An address counts as proven once a Data packet with the session's token arrives from it, since
// that token came from someone who could send a Connect and go on. Until then the server keeps its
// initial state queued and tells nobody.
TEST_F(AdmissionTest, NothingButTheAcceptUntilTheFirstDataPacketThenTheOthersHear) {
    Player& other = admit("Bob", 3);
    clearAllQueues();
    const NetAddress from = peer.at();
    const uint16_t id = connect(from, "Alice", 0x77);
    ASSERT_NE(id, 0);
    Player& alice = *server.player(id);
    EXPECT_FALSE(alice.announced);
    EXPECT_TRUE(other.conn.reliableQueue.empty()) << "nobody hears of an unproven session";
    // Its initial state waits in its queue; a flush sends nothing at all.
    EXPECT_EQ(reliableIds(alice).front(), MsgId::Welcome);
    // The queue is flushed a second ahead of the clock and the socket is emptied too, so the
    // missing packets are held back by the session's state and not by a send delay or buffer.
    alice.conn.flushQueued(server.socket, now + 1.0);
    server.socket.flushSends();
    auto got = sentBefore(from);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind(), static_cast<uint8_t>(PacketKind::Accept));

    // A Data packet with a wrong token proves nothing.
    speak(from, 0x78);
    EXPECT_FALSE(alice.announced);
    speak(from, 0x77);
    EXPECT_TRUE(alice.announced);
    EXPECT_EQ(reliableIds(other), std::vector<uint8_t>{MsgId::PlayerJoined});
    // The same flush as before now puts Data on the wire; the first Data packet from the client
    // was the only change.
    alice.conn.flushQueued(server.socket, now + 1.0);
    server.socket.flushSends();
    got = sentBefore(from);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].kind(), static_cast<uint8_t>(PacketKind::Data));
}

// Two time-outs are told apart: Blind never sends a Data packet, while Deaf is proven by admit but
// never acknowledges a reliable message. The times are passed to checkSessions, so `now` itself
// stands still.
TEST_F(AdmissionTest, SessionsAreRemovedWhenUnprovenOrNeverAcknowledging) {
    Player& other = admit("Bob", 3);
    const NetAddress from = peer.at();
    const uint16_t blind = connect(from, "Blind", 1);
    Player& deaf = admit("Deaf", 4);
    clearAllQueues();
    deaf.conn.send(MsgId::ChatLine, ByteWriter(), true);
    deaf.conn.flushQueued(server.socket, now);  // outstanding from now on
    server.socket.flushSends();
    // Without this, either player could be removed for silence and hide the rule under test.
    other.conn.lastRecvTime = deaf.conn.lastRecvTime = now + 100;  // no silence time-out here

    server.checkSessions(now + server.settings.limits.proofTimeout);
    EXPECT_NE(server.player(blind), nullptr) << "exactly the proof time stays";
    // Deaf must outlive this sweep, so the test relies on ackTimeout being no shorter than
    // proofTimeout plus 0.01. Otherwise Bob's queue would already hold a PlayerLeft.
    server.checkSessions(now + server.settings.limits.proofTimeout + 0.01);
    EXPECT_EQ(server.player(blind), nullptr);
    EXPECT_EQ(server.stats.dropped(DropReason::UnprovenSession), 1u);
    EXPECT_TRUE(other.conn.reliableQueue.empty()) << "removed quietly: nobody had heard of it";

    // The id is copied because `deaf` refers to an object that is gone after the removal below.
    const uint16_t deafId = deaf.id;
    server.checkSessions(now + server.settings.limits.ackTimeout);
    EXPECT_NE(server.player(deafId), nullptr);
    server.checkSessions(now + server.settings.limits.ackTimeout + 0.01);
    EXPECT_EQ(server.player(deafId), nullptr);
    EXPECT_EQ(server.stats.dropped(DropReason::NoAcknowledgement), 1u);
    EXPECT_EQ(reliableIds(other), std::vector<uint8_t>{MsgId::PlayerLeft});
}

TEST_F(AdmissionTest, RepliesAndAdmissionsPerAddressAreBudgeted) {
    // SetUp sets the rates to 0, which turns the budgets off; this test turns them on again with
    // small numbers.
    server.settings.limits.replyBytesPerSecond = 100;
    server.settings.limits.replyBurstBytes = 300;
    server.settings.limits.connectsPerSecond = 1;
    server.settings.limits.connectBurst = 8;
    const NetAddress from = peer.at();
    // Deny with the version text: 3 + 4 + 2 + 100 bytes. Two fit the burst.
    for (int i = 0; i < 6; ++i) feed(from, connectPacket(2, 10 + i, "Old"));
    // A rate of 0 lifts the reply budget, which is spent by now; sentBefore would otherwise wait
    // for a marker that is refused.
    server.settings.limits.replyBytesPerSecond = 0;  // the marker reply must get through
    auto got = sentBefore(from);
    // Each Deny is 109 bytes. Two make 218 of the 300 allowed, a third would make 327. The clock
    // does not move between them, so nothing is refilled and four are dropped.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(server.stats.dropped(DropReason::UnverifiedRate), 4u);

    // Eight Connects are handled at once (six went to the Denies), the
    // ninth waits for its second.
    for (uint16_t i = 0; i < 3; ++i)
        feed(NetAddress{from.ip, static_cast<uint16_t>(50001 + i)}, connectPacket(1, 100 + i, "P" + std::to_string(i)));
    // The ports differ but the address is the same, and the budget belongs to the address. Six
    // Connects were spent on the Denies, so P0 and P1 use up the burst of eight and P2 is dropped.
    EXPECT_EQ(server.players.size(), 2u);
    EXPECT_EQ(server.stats.dropped(DropReason::AdmissionRate), 1u);
    // One second at one Connect per second refills exactly the one that "Later" needs.
    now += 1.0;
    feed(NetAddress{from.ip, 50009}, connectPacket(1, 200, "Later"));
    EXPECT_EQ(server.players.size(), 3u);
}

// Ids 1 to 3 are taken in order. After 2 is freed, DD fills the gap and EE gets 4, the next unused
// one. With 1 and 3 both free, the lower goes first, whatever the order of leaving.
TEST_F(AdmissionTest, SmallestFreeIdIsReused) {
    Player& a = admit("AA");
    admit("BB");
    admit("CC");
    EXPECT_EQ(a.id, 1);
    server.dropPlayer(2, "test", false, now);
    EXPECT_EQ(admit("DD").id, 2);
    EXPECT_EQ(admit("EE").id, 4);
    server.dropPlayer(1, "test", false, now);
    server.dropPlayer(3, "test", false, now);
    EXPECT_EQ(admit("FF").id, 1);
    EXPECT_EQ(admit("GG").id, 3);
}

// Players are looked up by address and port together, so a shared address, and even the same
// token, does not merge them.
TEST_F(AdmissionTest, TwoClientsBehindOneAddressAreTwoPlayers) {
    const uint16_t a = connect(loopback(5, 6000), "Alice", 1);
    const uint16_t b = connect(loopback(5, 6001), "Bob", 1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(server.playerByAddr.size(), 2u);
}

// A client's Disconnect carries the token alone; the notice the server sends in the kick test has
// a reason after it.
std::vector<uint8_t> disconnectPacket(uint32_t token) {
    ByteWriter w;
    writePacketHeader(w, PacketKind::Disconnect);
    w.u32(token);
    return w.buf;
}

TEST_F(AdmissionTest, DisconnectNeedsTheRightToken) {
    const NetAddress from = peer.at();
    const uint16_t id = connect(from, "Alice", 0x55);
    speak(from, 0x55);
    Player& other = admit("Bob", 3);
    // Removes the join messages, so anything in Bob's queue afterwards was caused by the
    // Disconnects.
    clearAllQueues();

    feed(from, disconnectPacket(0x56));
    feed(from, {0x56, 0x59, 0x07});  // reads as token 0
    // The token alone is not enough: the sender's endpoint must be the one the session belongs to.
    feed(loopback(3, 1), disconnectPacket(0x55));  // right token, wrong endpoint
    ASSERT_NE(server.player(id), nullptr);
    EXPECT_TRUE(other.conn.reliableQueue.empty());

    feed(from, disconnectPacket(0x55));
    EXPECT_EQ(server.player(id), nullptr);
    EXPECT_EQ(idAt(from), 0);
    EXPECT_EQ(reliablePayloads(other, MsgId::PlayerLeft),
              (std::vector<std::vector<uint8_t>>{{static_cast<uint8_t>(id), 0}}));
    // Leaving by request gets no notice back (only the earlier Accept was sent).
    auto got = sentBefore(from);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind(), static_cast<uint8_t>(PacketKind::Accept));
}

// The notice goes straight through the socket and the player is gone right after, so no connection
// remains that could resend it. Three identical copies are expected instead.
TEST_F(AdmissionTest, KickSendsThreeNoticesAndTellsOnlyTheOthers) {
    Player& b = admit("Bob", 3);
    const NetAddress from = peer.at();
    const uint16_t id = connect(from, "Alice", 0xCAFE);
    speak(from, 0xCAFE);
    Player& c = admit("Carl", 4);
    clearAllQueues();
    Datagram accept;
    // Removes the Accept, so that exactly the three notices are left to count.
    ASSERT_TRUE(peer.next(accept));

    LogCapture log;
    server.kick(id, "плохое поведение", now);
    EXPECT_EQ(log.count("Отключился Alice (id 2): плохое поведение"), 1u) << log.text();
    EXPECT_EQ(server.player(id), nullptr);
    EXPECT_EQ(server.players.size(), 2u);

    // Built by hand in wire order: header, the kicked session's own token, reason.
    ByteWriter notice;
    writePacketHeader(notice, PacketKind::Disconnect);
    notice.u32(0xCAFE);
    notice.str("плохое поведение");
    auto got = sentBefore(from);
    ASSERT_EQ(got.size(), 3u);
    for (const Datagram& d : got) EXPECT_EQ(d.bytes, notice.buf);

    const std::vector<std::vector<uint8_t>> left = {{static_cast<uint8_t>(id), 0}};
    EXPECT_EQ(reliablePayloads(b, MsgId::PlayerLeft), left);
    EXPECT_EQ(reliablePayloads(c, MsgId::PlayerLeft), left);
    // One departure queues one message: the three copies are for the kicked client, not for the
    // others.
    EXPECT_EQ(b.conn.reliableQueue.size(), 1u);
}

// Id 9 was not given out and 0 stands for no player. Neither call may reach Bob, even with the
// notice flag set.
TEST_F(AdmissionTest, DroppingAMissingPlayerDoesNothing) {
    Player& b = admit("Bob");
    clearAllQueues();
    server.dropPlayer(9, "x", true, now);
    server.kick(0, "x", now);
    EXPECT_EQ(server.players.size(), 1u);
    EXPECT_TRUE(b.conn.reliableQueue.empty());
}

TEST_F(AdmissionTest, DriversAreClearedWhenTheyLeave) {
    Player& a = admit("Alice");
    const uint16_t v5 = server.createVehicle(1, Vec3{}, 0.0f, 0, 0, "", "res");
    const uint16_t v6 = server.createVehicle(1, Vec3{}, 0.0f, 0, 0, "", "res");
    server.vehicle(v5)->driver = a.id;
    // No player has id 99. The value shows that leaving clears only vehicles whose driver is the
    // one who left.
    server.vehicle(v6)->driver = 99;
    server.dropPlayer(a.id, "test", false, now);
    // The vehicle itself outlives its driver; only the driver field goes back to 0.
    ASSERT_NE(server.vehicle(v5), nullptr);
    EXPECT_EQ(server.vehicle(v5)->driver, 0);
    EXPECT_EQ(server.vehicle(v6)->driver, 99);
}

// Records follow the ack back to back with no count in front, so the reader finds each next one
// from the length in the record before it.
std::vector<uint8_t> dataPacket(uint32_t token, uint16_t ack,
                                const std::vector<std::vector<uint8_t>>& records) {
    ByteWriter w;
    writePacketHeader(w, PacketKind::Data);
    w.u32(token);
    w.u16(0);
    w.u16(ack);
    for (const auto& rec : records) w.raw(rec.data(), rec.size());
    return w.buf;
}

// An unreliable record: id, flags 0, length, payload.
std::vector<uint8_t> record(uint8_t id, const std::vector<uint8_t>& payload) {
    ByteWriter w;
    w.u8(id);
    w.u8(0);
    // The 16-bit length covers the payload alone, not the four bytes of record header.
    w.u16(static_cast<unsigned short>(payload.size()));
    w.raw(payload.data(), payload.size());
    return w.buf;
}

TEST_F(AdmissionTest, DataPacketsReachTheMessageHandlersOfTheSendersPlayer) {
    const NetAddress from = loopback(2, 7000);
    const uint16_t id = connect(from, "Alice", 0x77);
    Player* p = server.player(id);
    ASSERT_NE(p, nullptr);

    // Five seconds pass so that an accepted packet is visible as lastRecvTime going from 1000 to
    // 1005.
    now += 5.0;
    feed(from, dataPacket(0x78, 0, {record(MsgId::ClientReady, {})}));  // wrong token
    feed(loopback(2, 7001), dataPacket(0x77, 0, {record(MsgId::ClientReady, {})}));
    EXPECT_FALSE(p->joined);
    // Rejected packets must not refresh the receive time, or a stranger's traffic could keep a
    // silent session from timing out.
    EXPECT_EQ(p->conn.lastRecvTime, 1000.0);

    // The record with id 10 comes first to show that handling goes on to the next record after it.
    // This is also the session's first Data packet, so its messages count without an earlier empty
    // one.
    feed(from, dataPacket(0x77, 0, {record(10, {1, 2}), record(MsgId::ClientReady, {})}));
    EXPECT_TRUE(p->joined);
    EXPECT_EQ(p->conn.lastRecvTime, 1005.0);
}

TEST_F(AdmissionTest, DataFromAFormerPlayersEndpointIsIgnored) {
    const NetAddress from = loopback(2, 7000);
    const uint16_t id = connect(from, "Alice", 0x77);
    Player& other = admit("Bob", 3);
    server.dropPlayer(id, "gone", false, now);
    clearAllQueues();
    // The token was right for the session that ended, so the packet is ignored because its
    // endpoint no longer maps to a player. The payload is a string: length 2, low byte first, then
    // "hi".
    feed(from, dataPacket(0x77, 0, {record(MsgId::ChatInput, {2, 0, 'h', 'i'})}));
    EXPECT_TRUE(other.conn.reliableQueue.empty());
    EXPECT_EQ(server.players.size(), 1u);
}

}  // namespace
}  // namespace vyr::unit
