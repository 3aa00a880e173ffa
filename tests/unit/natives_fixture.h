#pragma once
// An in-process Server with a Lua state of its own carrying the natives
// (bound to the server's script host, whose own state stays closed), for the
// tests of the natives and of file access from scripts. Chunks run through
// the host's protected call at the fixture's `now`. Players are admitted
// straight into the server's map.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/bytes.h"
#include "host_support.h"
#include "script/host.h"
#include "script/host_internal.h"
#include "server/server.h"
#include "server_support.h"

namespace vyr::unit {


class NativesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server.consoleEnabled = false;
        server.clock = [this] { return now; };
        state = luaL_newstate();
        luaL_openlibs(state);
        vyr::registerNatives(state, host);
        // Stand-ins for the prelude globals the natives reach: vector3,
        // GetCurrentResourceName, and the event entry a kick goes through.
        ASSERT_EQ(run("vector3 = function(x, y, z) return {x = x, y = y, z = z, kind = 'v3'} end\n"
                      "GetCurrentResourceName = function() return __resource end\n"
                      "__dispatch = function() return true end"),
                  "");
    }
    void TearDown() override { lua_close(state); }

    // Runs a chunk; its results stay on the stack (1..top) until the next
    // run. Returns the error text, empty on success.
    std::string run(const std::string& code) {
        lua_settop(state, 0);
        if (luaL_loadstring(state, code.c_str()) != LUA_OK ||
            host.protectedCall(state, vyr::ScriptCall{"test", {}}, 0, LUA_MULTRET, now) !=
                LUA_OK) {
            const char* e = lua_tostring(state, -1);
            std::string err = e ? e : "(non-text error)";
            lua_settop(state, 0);
            return err.empty() ? "(empty error)" : err;
        }
        return "";
    }
    // The results of `expr` joined by "," through tostring.
    std::string eval(const std::string& expr) {
        std::string err = run("local t = table.pack(" + expr +
                              ")\nfor i = 1, t.n do t[i] = tostring(t[i]) end\n"
                              "return table.concat(t, ',', 1, t.n)");
        if (!err.empty()) return "error: " + err;
        return lua_tostring(state, 1);
    }

    Player& addPlayer(uint16_t id, const std::string& name, bool joined = true) {
        Player& p = unit::addPlayer(server, id, name);
        p.joined = joined;
        return p;
    }
    void addVehicle(uint16_t id, uint32_t model = 7) {
        vyr::Vehicle v;
        v.id = id;
        v.model = model;
        server.vehicles[id] = v;
    }

    vyr::Server server;
    vyr::ScriptHost& host = attachScriptHost(server);
    lua_State* state = nullptr;
    // The clock handed to every chunk (and the server's injected clock).
    double now = 100.0;
};

}  // namespace vyr::unit
