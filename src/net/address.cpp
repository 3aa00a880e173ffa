#include <cstdio>
#include <cstdlib>

#include "net/socket.h"

namespace vyr {

std::string NetAddress::ipString() const {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu,
                  (ip >> 8) & 0xFFu, ip & 0xFFu);
    return text;
}

std::string NetAddress::toString() const { return ipString() + ":" + std::to_string(port); }

bool splitHostPort(const std::string& text, unsigned short defaultPort, std::string& host,
                   unsigned short& port) {
    host = text;
    port = defaultPort;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        // strtol rather than atoi: same reading of the leading digits, but a
        // digit run too long for an int stays out of range instead of being
        // undefined behaviour.
        const long value = std::strtol(text.c_str() + colon + 1, nullptr, 10);
        if (value < 1 || value > 65535) return false;
        port = static_cast<unsigned short>(value);
    }
    return !host.empty();
}

}  // namespace vyr
