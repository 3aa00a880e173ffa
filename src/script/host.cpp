#include "script/host.h"
#include "script/host_internal.h"

namespace vyr {
bool scriptInit(Server*) { return true; }
void scriptShutdown() {}
void scriptStartResource(const Resource&) {}
void scriptStopResource(const std::string&) {}
void scriptTick() {}
bool scriptEvent(const std::string&, int, int (*)(lua_State*, void*), void*) { return true; }
bool scriptNetEvent(const std::string&, int, ByteReader&) { return true; }
bool scriptCommand(int, const std::string&, const std::string&) { return false; }
}  // namespace vyr

namespace vyr {
Server* S = nullptr;
lua_State* L = nullptr;
double g_start = 0.0;
bool scriptCall(const char*, int, int) { return false; }
}  // namespace vyr
