#include "server/server.h"

namespace vyr {
unsigned short Server::createVehicle(unsigned int, const Vec3&, float, int, int, const std::string&,
                                     const std::string&) {
    return 0;
}
void Server::deleteVehicle(unsigned short) {}
void Server::setVehiclePos(unsigned short, const Vec3&, float) {}
void Server::setWorld(int, int, const std::string&) {}
}  // namespace vyr
