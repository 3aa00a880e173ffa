#pragma once
// The script host: the one Lua state, and the only road from the server core
// into scripts. Every call is protected; failures are one log line
// "[lua] <label>: <error>" and never reach the caller. Main thread only.
#include <string>

struct lua_State;

namespace vyr {

class Server;
class ByteReader;
struct Resource;

bool scriptInit(Server* server);
// Closes the state (tests that build several servers in one process).
void scriptShutdown();
void scriptStartResource(const Resource& res);
void scriptStopResource(const std::string& name);
void scriptTick();
// False only when a handler cancelled the event. `pushArgs` may be null.
bool scriptEvent(const std::string& name, int source, int (*pushArgs)(lua_State*, void*),
                 void* user);
bool scriptNetEvent(const std::string& name, int source, ByteReader& args);
// True when a script command of that name exists.
bool scriptCommand(int source, const std::string& name, const std::string& raw);

}  // namespace vyr
