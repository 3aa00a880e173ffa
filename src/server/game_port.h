#pragma once
// The game port: every operation scripts may ask of the server, and nothing
// else. script/ reaches the server only through it; ServerGame
// (server_game.h) implements it over the Server. Plain C++ types only.
//
// Main thread only, except wakeMainLoop. Facts are copies: a script may
// drop the player or delete the vehicle they came from while it still holds
// them. Player and vehicle ids are taken modulo 65536; `target` < 0 means
// every player.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/bytes.h"

namespace vyr {

// A player as scripts read it.
struct PlayerFacts {
    uint16_t id = 0;
    bool joined = false;
    bool admin = false;
    Vec3 position;
    float heading = 0.0f;
    uint16_t status = 0;  // bit 0x20: dead
    uint16_t health = 0;
    uint16_t armour = 0;
    uint32_t weapon = 0;
    uint16_t vehicleId = 0;  // 0: on foot
    int8_t seat = -2;        // -1 driver, -2 no vehicle
    uint32_t model = 0;
    double lastHeardSeconds = 0.0;  // on the server's clock
};

// A vehicle as scripts read it.
struct VehicleFacts {
    uint16_t id = 0;
    uint32_t model = 0;
    Vec3 position;
    float heading = 0.0f;
    uint16_t driver = 0;  // player id, 0 for none
};

struct WorldFacts {
    int hour = 12;
    int minute = 0;
    std::string weather;
};

class GamePort {
public:
    virtual ~GamePort() = default;

    // --- the scripts' own running ---------------------------------------------
    // The server's clock (injectable), which the watchdog and the scripts'
    // accounting read.
    virtual double clock() = 0;
    // True once the server was asked to stop; a script call in progress
    // then ends.
    virtual bool stopping() const = 0;
    // One script error, for the published error count.
    virtual void countScriptError() = 0;
    // Ends the main loop's wait early. Any thread.
    virtual void wakeMainLoop() = 0;

    // --- settings and the console ---------------------------------------------
    // The configured value of `key`, or `fallback`; the key counts as read
    // (start-up does not call it unread).
    virtual std::string setting(const std::string& key, const std::string& fallback) = 0;
    // Runs one line as typed on the server's console.
    virtual void executeCommand(const std::string& line, double now) = 0;

    // --- resources ---------------------------------------------------------------
    virtual bool startResource(const std::string& name, double now) = 0;
    virtual bool stopResource(const std::string& name, double now) = 0;
    // Started and not stopping.
    virtual bool resourceRunning(const std::string& name) const = 0;
    // The folder of a listed resource (one still stopping included), empty
    // for none.
    virtual std::string resourceDir(const std::string& name) const = 0;

    // --- players -------------------------------------------------------------------
    // Every player the server holds, joined or not.
    virtual size_t playerCount() const = 0;
    // The ids of the joined players, ascending.
    virtual std::vector<uint16_t> joinedPlayers() const = 0;
    // False when there is no such player.
    virtual bool player(int id, PlayerFacts& out) const = 0;
    virtual bool playerName(int id, std::string& out) const = 0;
    // The player's IP address as text.
    virtual bool playerEndpoint(int id, std::string& out) const = 0;
    // Moves the player (its client is told) and keeps the new position.
    virtual void setPlayerPosition(int id, const Vec3& position, float heading) = 0;
    // `health` 0..1000, `armour` 0..100: tells the player's client.
    virtual void setPlayerHealth(int id, uint16_t health, uint8_t armour) = 0;
    virtual void setPlayerAdmin(int id, bool admin) = 0;
    virtual void kickPlayer(int id, const std::string& reason, double now) = 0;
    // Seats the player in the vehicle when both exist (its client is told).
    virtual void putPlayerInVehicle(int id, int vehicleId, int8_t seat) = 0;
    // `args` are already in the script value encoding.
    virtual void sendClientEvent(int target, const std::string& name, const ByteWriter& args) = 0;
    virtual void sendChat(int target, const std::string& text) = 0;

    // --- vehicles ------------------------------------------------------------------
    // The new vehicle's id; 0 when the server holds as many as it may.
    // `owner` is the resource whose stop removes it (empty: none).
    virtual uint16_t createVehicle(uint32_t model, const Vec3& position, float heading, int color1, int color2,
                                   const std::string& plate, const std::string& owner) = 0;
    virtual void deleteVehicle(int id) = 0;
    virtual bool vehicle(int id, VehicleFacts& out) const = 0;
    // Ascending.
    virtual std::vector<uint16_t> vehicleIds() const = 0;
    virtual void setVehiclePosition(int id, const Vec3& position, float heading) = 0;

    // --- world ---------------------------------------------------------------------
    virtual WorldFacts world() const = 0;
    // Hour and minute are held in range; every player is told.
    virtual void setWorld(int hour, int minute, const std::string& weather) = 0;
};

}  // namespace vyr
