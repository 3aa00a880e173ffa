// The game port over the Server: each operation is the Server's own, so a
// script asks exactly what the console or a client message would.
#include "server/server_game.h"

#include "server/outgoing.h"
#include "server/server.h"

namespace vyr {

double ServerGame::clock() { return server_.clock(); }

// Relaxed order is enough because only the flag itself is read; no other data is taken as ready on
// the strength of it.
bool ServerGame::stopping() const { return !server_.running.load(std::memory_order_relaxed); }

void ServerGame::countScriptError() { ++server_.stats.scriptErrors; }

void ServerGame::wakeMainLoop() { server_.passWakeup.wake(); }

std::string ServerGame::setting(const std::string& key, const std::string& fallback) {
    // Recorded whether or not the configuration has the key, so a script falling back to its
    // default still counts as having read it. Repeated reads leave the set unchanged.
    server_.settingsReadByScripts.insert(key);
    return server_.config.get(key, fallback);
}

void ServerGame::executeCommand(const std::string& line, double now) { server_.consoleCommand(line, now); }

bool ServerGame::startResource(const std::string& name, double now) { return server_.startResource(name, now); }

bool ServerGame::stopResource(const std::string& name, double now) { return server_.stopResource(name, now); }

bool ServerGame::resourceRunning(const std::string& name) const {
    // A record marked stopping does not count, and the search goes on past it, since another
    // record of the same name may be the running one.
    for (const Resource& r : server_.resources)
        if (r.name == name && !r.stopping) return true;
    return false;
}

std::string ServerGame::resourceDir(const std::string& name) const { return server_.resourceDir(name); }

size_t ServerGame::playerCount() const { return server_.players.size(); }

std::vector<uint16_t> ServerGame::joinedPlayers() const {
    std::vector<uint16_t> ids;
    ids.reserve(server_.players.size());
    // The table also holds players who have not joined yet, so the reserved size is only an upper
    // bound.
    for (const auto& [id, p] : server_.players)
        if (p->joined) ids.push_back(p->id);
    return ids;
}

bool ServerGame::player(int id, PlayerFacts& out) const {
    const Player* p = server_.player(id);
    if (!p) return false;
    // Taken from the record, not from the argument: the lookup wraps modulo 65536, so asking for
    // 65537 fills in player 1 with id 1. When nobody is found, `out` is left as it was.
    out.id = p->id;
    out.joined = p->joined;
    out.admin = p->admin;
    out.position = p->state.position;
    out.heading = p->state.heading;
    out.status = p->state.status;
    out.health = p->state.health;
    out.armour = p->state.armour;
    out.weapon = p->state.weapon;
    out.vehicleId = p->state.vehicleId;
    out.seat = p->state.seat;
    out.model = p->appearance.model;
    out.lastHeardSeconds = p->conn.lastRecvTime;
    return true;
}

bool ServerGame::playerName(int id, std::string& out) const {
    const Player* p = server_.player(id);
    if (!p) return false;
    out = p->name;
    return true;
}

bool ServerGame::playerEndpoint(int id, std::string& out) const {
    const Player* p = server_.player(id);
    if (!p) return false;
    out = p->conn.address.ipString();
    return true;
}

void ServerGame::setPlayerPosition(int id, const Vec3& position, float heading) {
    Player* p = server_.player(id);
    if (!p) return;
    // Sends to the id of the record, never to the raw argument: sendTo reads a negative target as
    // every player, while the lookup wraps -1 to 65535. With p->id the message can reach only the
    // player found.
    server_.sendTo(p->id, setPositionMessage(position, heading));
    // Updates the server's copy at once, so a script that calls player() right after the move
    // already reads the new position.
    p->state.position = position;
}

void ServerGame::setPlayerHealth(int id, uint16_t health, uint8_t armour) {
    // Only the message goes out here; the health and armour that player() reports are not changed
    // by this call.
    if (Player* p = server_.player(id)) server_.sendTo(p->id, setHealthMessage(health, armour));
}

void ServerGame::setPlayerAdmin(int id, bool admin) {
    if (Player* p = server_.player(id)) p->admin = admin;
}

void ServerGame::kickPlayer(int id, const std::string& reason, double now) {
    // The lookup comes first so that an unknown id does nothing and kick gets the id already
    // wrapped to 16 bits.
    if (Player* p = server_.player(id)) server_.kick(p->id, reason, now);
}

void ServerGame::putPlayerInVehicle(int id, int vehicleId, int8_t seat) {
    Player* p = server_.player(id);
    // Both must exist before anything is sent. The vehicle lookup and the cast below wrap alike,
    // so 65541 checks vehicle 5 and also names vehicle 5 in the message.
    if (!p || !server_.vehicle(vehicleId)) return;
    server_.sendTo(p->id, putInVehicleMessage(static_cast<uint16_t>(vehicleId), seat));
}

void ServerGame::sendClientEvent(int target, const std::string& name, const ByteWriter& args) {
    // The target passes through unchecked, unlike in the single-player calls above, so a negative
    // one reaches every player.
    server_.sendClientEvent(target, name, args);
}

void ServerGame::sendChat(int target, const std::string& text) { server_.sendChat(target, text); }

uint16_t ServerGame::createVehicle(uint32_t model, const Vec3& position, float heading, int color1, int color2,
                                   const std::string& plate, const std::string& owner) {
    return server_.createVehicle(model, position, heading, color1, color2, plate, owner);
}

// The cast wraps the way the lookups do: 65541 deletes vehicle 5.
void ServerGame::deleteVehicle(int id) { server_.deleteVehicle(static_cast<unsigned short>(id)); }

bool ServerGame::vehicle(int id, VehicleFacts& out) const {
    const Vehicle* v = server_.vehicle(id);
    if (!v) return false;
    out.id = v->id;
    out.model = v->model;
    out.position = v->state.position;
    // Scripts get a single angle, the z component of the stored rotation.
    out.heading = v->state.rotation.z;
    out.driver = v->driver;
    return true;
}

std::vector<uint16_t> ServerGame::vehicleIds() const {
    std::vector<uint16_t> ids;
    ids.reserve(server_.vehicles.size());
    // The map is walked in key order, so the ids ascend. They are copies, which lets a caller
    // delete vehicles while going through the list; an id may then no longer be found.
    for (const auto& [id, v] : server_.vehicles) ids.push_back(id);
    return ids;
}

void ServerGame::setVehiclePosition(int id, const Vec3& position, float heading) {
    server_.setVehiclePos(static_cast<unsigned short>(id), position, heading);
}

WorldFacts ServerGame::world() const { return WorldFacts{server_.hour, server_.minute, server_.weather}; }

void ServerGame::setWorld(int hour, int minute, const std::string& weather) {
    server_.setWorld(hour, minute, weather);
}

}  // namespace vyr
