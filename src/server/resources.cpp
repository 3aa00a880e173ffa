#include "server/server.h"

namespace vyr {
bool Server::loadResource(const std::string&, Resource&) { return false; }
bool Server::startResource(const std::string&) { return false; }
bool Server::stopResource(const std::string&) { return false; }
std::vector<std::string> Server::resourceNames() const {
    std::vector<std::string> out;
    for (const Resource& r : resources) out.push_back(r.name);
    return out;
}
std::string Server::resourceDir(const std::string& n) const {
    for (const Resource& r : resources)
        if (r.name == n) return r.dir;
    return {};
}
void Server::sendResource(Player*, const Resource&) {}
}  // namespace vyr
