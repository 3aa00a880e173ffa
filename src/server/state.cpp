/*
 * Looks up players and vehicles by id and lists them, handing out raw pointers to objects that the
 * Server's own maps keep, so callers borrow them and must not delete them.
 */
#include "server/server.h"

namespace vyr {

Player* Server::player(int id) { return players.get(static_cast<uint16_t>(id)); }

Vehicle* Server::vehicle(int id) {
    auto it = vehicles.find(static_cast<uint16_t>(id));
    return it == vehicles.end() ? nullptr : &it->second;
}

std::vector<Vehicle*> Server::vehicleList() {
    std::vector<Vehicle*> out;
    out.reserve(vehicles.size());
    for (auto& [id, v] : vehicles) out.push_back(&v);
    return out;
}

std::vector<Player*> Server::playerList() {
    std::vector<Player*> out;
    out.reserve(players.size());
    for (auto& [id, p] : players) out.push_back(p.get());
    return out;
}

}  // namespace vyr
