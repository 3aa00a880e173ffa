/*
 * Adapts one Server to the GamePort interface: the object carries no game state, just a reference,
 * so a caller holding a GamePort needs no knowledge of Server. Queries return values or fill an
 * `out` argument, and several operations take `now`, so the caller picks the time they are told.
 */
#pragma once
// The game port over the one Server: what scripts may ask of it.
#include "server/game_port.h"

namespace vyr {

// A forward declaration is enough for a reference member; code that calls into Server needs its
// full definition.
class Server;

class ServerGame final : public GamePort {
public:
    // The server outlives this (it owns it).
    explicit ServerGame(Server& server) : server_(server) {}
    // Deleting the copy constructor also suppresses the implicit moves, so a port stays where it
    // was built.
    ServerGame(const ServerGame&) = delete;
    ServerGame& operator=(const ServerGame&) = delete;

    double clock() override;
    bool stopping() const override;
    void countScriptError() override;
    void wakeMainLoop() override;

    std::string setting(const std::string& key, const std::string& fallback) override;
    void executeCommand(const std::string& line, double now) override;

    bool startResource(const std::string& name, double now) override;
    bool stopResource(const std::string& name, double now) override;
    bool resourceRunning(const std::string& name) const override;
    std::string resourceDir(const std::string& name) const override;

    size_t playerCount() const override;
    std::vector<uint16_t> joinedPlayers() const override;
    // An int can hold values no uint16_t id has: narrowed unchecked, 70000 would become player
    // 4464.
    bool player(int id, PlayerFacts& out) const override;
    bool playerName(int id, std::string& out) const override;
    bool playerEndpoint(int id, std::string& out) const override;
    void setPlayerPosition(int id, const Vec3& position, float heading) override;
    void setPlayerHealth(int id, uint16_t health, uint8_t armour) override;
    void setPlayerAdmin(int id, bool admin) override;
    void kickPlayer(int id, const std::string& reason, double now) override;
    void putPlayerInVehicle(int id, int vehicleId, int8_t seat) override;
    void sendClientEvent(int target, const std::string& name, const ByteWriter& args) override;
    void sendChat(int target, const std::string& text) override;

    uint16_t createVehicle(uint32_t model, const Vec3& position, float heading, int color1, int color2,
                           const std::string& plate, const std::string& owner) override;
    void deleteVehicle(int id) override;
    bool vehicle(int id, VehicleFacts& out) const override;
    std::vector<uint16_t> vehicleIds() const override;
    void setVehiclePosition(int id, const Vec3& position, float heading) override;

    WorldFacts world() const override;
    void setWorld(int hour, int minute, const std::string& weather) override;

private:
    // Const does not pass through a reference, so the const methods can still reach non-const
    // members of Server.
    Server& server_;
};

}  // namespace vyr
