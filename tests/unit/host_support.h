#pragma once
// Wires a real script host into an in-process server as main does: made with
// the server's game port and handed to the server as its script port.
#include <memory>

#include "script/host.h"
#include "server/server.h"

namespace vyr::unit {

// The server owns the host; the reference lives as long as the server does
// or until its script port is replaced.
inline ScriptHost& attachScriptHost(Server& server) {
    auto host = std::make_unique<ScriptHost>(server.game);
    ScriptHost& ref = *host;
    server.script = std::move(host);
    return ref;
}

}  // namespace vyr::unit
