// Server queries from query tools and server lists on the game port (the
// codec is net/a2s.h): a challenge to any source first, the answer only to a
// source that echoes it.
#include <cstdio>
#include <random>

#include "net/a2s.h"
#include "net/protocol.h"
#include "server/server.h"
#include "util/platform.h"

namespace vyr {

namespace {

// What query tools show as the game and the folder; the map column carries
// the game mode, the closest thing this server has to a map.
const char* const kQueryGame = "VYR Core";
const char* const kQueryFolder = "vyr";
const char* const kQueryVersion = "1.0.0";

}  // namespace

void Server::makeQueryKey() {
    std::random_device random;
    uint8_t key[16];
    for (size_t i = 0; i < sizeof key; i += 4) {
        const uint32_t word = random();
        for (size_t k = 0; k < 4; ++k) key[i + k] = static_cast<uint8_t>(word >> (8 * k));
    }
    queryChallenges.setKey(key);
}

void Server::handleQuery(const NetAddress& from, const uint8_t* data, size_t n, double now) {
    A2sRequest request;
    if (!a2sParse(data, n, request)) return;
    ByteWriter w;
    if (!request.hasChallenge || !queryChallenges.check(from.ip, from.port, request.challenge, now)) {
        // 9 bytes, never more than the query: a spoofed source gains nothing,
        // and the replies to unproven sources share their byte budget.
        a2sWriteChallenge(w, queryChallenges.make(from.ip, from.port, now));
        sendUnverified(from, w.data(), w.size(), now);
        return;
    }
    switch (request.kind) {
    case A2sKind::Info: {
        A2sInfo info;
        info.name = name;
        info.map = gamemode;
        info.folder = kQueryFolder;
        info.game = kQueryGame;
        info.players = static_cast<int>(players.size());
        info.maxPlayers = maxPlayers;
        info.environment = platformLetter();
        info.version = kQueryVersion;
        info.gamePort = port;
        a2sWriteInfo(w, info);
        break;
    }
    case A2sKind::Players: {
        std::vector<A2sPlayer> list;
        list.reserve(players.size());
        for (const auto& [id, p] : players) {
            A2sPlayer row;
            row.name = p->name;
            row.seconds = static_cast<float>(now - p->admittedAt);
            list.push_back(std::move(row));
        }
        a2sWritePlayers(w, list, kA2sMaxReply);
        break;
    }
    case A2sKind::Rules: {
        char clock[8];
        std::snprintf(clock, sizeof clock, "%02d:%02d", hour, minute);
        std::string started;
        for (const Resource& r : resources) started += (started.empty() ? "" : " ") + r.name;
        const std::vector<std::pair<std::string, std::string>> rules = {
            {"gamemode", gamemode},          {"protocol", std::to_string(kProtocolVersion)},
            {"tickrate", std::to_string(tickrate)}, {"time", clock},
            {"weather", weather},            {"resources", started},
        };
        a2sWriteRules(w, rules, kA2sMaxReply);
        break;
    }
    }
    socket.sendTo(from, w.data(), w.size());
}

}  // namespace vyr
