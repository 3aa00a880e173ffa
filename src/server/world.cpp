#include <string>

#include "server/outgoing.h"
#include "server/server.h"

namespace vyr {

namespace {

uint8_t clampColour(int c) { return static_cast<uint8_t>(c < 0 ? 0 : (c > 255 ? 255 : c)); }

int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// VehicleInfo is far below the large-send threshold (its plate is cut to
// 8 bytes), so clients always get it whole.
void sendVehicleInfo(Server& s, const Vehicle& v) { s.sendTo(-1, vehicleInfoMessage(v)); }

}  // namespace

unsigned short Server::createVehicle(unsigned int model, const Vec3& position, float heading,
                                     int color1, int color2, const std::string& plate,
                                     const std::string& owner) {
    if (vehicles.size() >= kMaxVehicles) return 0;

    // Ids rotate so that a client still holding a just-deleted vehicle never
    // mistakes a new one for it; the limit keeps this walk short.
    uint16_t id = nextVehicleId == 0 ? 1 : nextVehicleId;
    while (vehicles.count(id) != 0) {
        id = static_cast<uint16_t>(id + 1);
        if (id == 0) id = 1;
    }
    nextVehicleId = static_cast<uint16_t>(id + 1);

    Vehicle v;
    v.id = id;
    v.model = model;
    v.color1 = clampColour(color1);
    v.color2 = clampColour(color2);
    // Cut by bytes, as the plate field of the client holds 8 bytes.
    v.plate = plate.empty() ? "VYR " + std::to_string(id) : plate.substr(0, 8);
    v.state.position = position;
    v.state.rotation = Vec3{0.0f, 0.0f, heading};
    v.driver = 0;
    v.owner = owner;
    auto [it, inserted] = vehicles.emplace(id, std::move(v));
    (void)inserted;

    sendVehicleInfo(*this, it->second);
    return id;
}

void Server::deleteVehicle(unsigned short id) {
    auto it = vehicles.find(id);
    if (it == vehicles.end()) return;
    // Gone for everyone now; the record itself (the node, so its address
    // stays) waits for the safe point like a dropped player's: a handler
    // or native further up may still hold it.
    departedVehicles_.push_back(vehicles.extract(it));
    sendTo(-1, vehicleRemovedMessage(id));
}

void Server::setVehiclePos(unsigned short id, const Vec3& position, float heading) {
    Vehicle* v = vehicle(id);
    if (!v) return;
    v->state.position = position;
    v->state.rotation = Vec3{0.0f, 0.0f, heading};
    v->state.vecV = Vec3{};
    sendVehicleInfo(*this, *v);
}

void Server::setWorld(int newHour, int newMinute, const std::string& newWeather) {
    hour = clampInt(newHour, 0, 23);
    minute = clampInt(newMinute, 0, 59);
    weather = newWeather;
    sendTo(-1, worldSettingsMessage(hour, minute, weather));
}

}  // namespace vyr
