#pragma once
// In-process harness for script tests: one Server without a socket, the real
// script host with the embedded prelude and natives, the log captured in a
// temporary file, and script time stepped on the server's injected clock.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_support.h"
#include "script/host.h"
#include "server/server.h"
#include "util/log.h"
#include "util_test_support.h"

namespace vyr::unit {

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        logOpen(logPath, false);
        server = std::make_unique<Server>();
        host_ = &attachScriptHost(*server);
        server->consoleEnabled = false;
        server->clock = [this] { return now; };
        ASSERT_TRUE(host().init(now));
        ASSERT_EQ(lua_gettop(state()), 0);
    }

    void TearDown() override {
        host().shutdown();
        server.reset();
        // Back to the process default (console only): other suites read
        // the log from standard output.
        logOpen("", true);
    }

    // Log lines written since the last call, without their time stamps.
    std::vector<std::string> newLines() {
        std::ifstream in(utf8Path(logPath), std::ios::binary);
        std::vector<std::string> all;
        std::string line;
        while (std::getline(in, line)) {
            dropLogCr(line);
            // "[YYYY-MM-DD HH:MM:SS] " prefixes each logged line; lines that
            // a multi-line message continues carry none.
            if (line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ')
                line = line.substr(22);
            all.push_back(line);
        }
        std::vector<std::string> out;
        for (size_t i = consumed; i < all.size(); ++i) out.push_back(all[i]);
        consumed = all.size();
        return out;
    }

    // The new log lines joined by '|', the shape most expectations compare.
    std::string joined() {
        std::string s;
        for (const std::string& line : newLines()) {
            if (!s.empty()) s += '|';
            s += line;
        }
        return s;
    }

    void start(const std::string& name, std::vector<ResourceFile> files) {
        Resource res;
        res.name = name;
        res.serverFiles = std::move(files);
        host().startResource(res, now);
    }

    void startCode(const std::string& name, const std::string& code) {
        start(name, {ResourceFile{"main.lua", code}});
    }

    // Runs a chunk of no resource and returns tostring of its first result.
    std::string eval(const std::string& code) {
        lua_State* L = state();
        const int top = lua_gettop(L);
        std::string out;
        if (luaL_loadstring(L, code.c_str()) != LUA_OK) {
            out = std::string("load error: ") + lua_tostring(L, -1);
        } else if (host().call(ScriptCall{"eval", {}}, 0, 1, now)) {
            size_t len = 0;
            const char* s = luaL_tolstring(L, -1, &len);
            out.assign(s, len);
        } else {
            out = "<error>";
        }
        lua_settop(L, top);
        return out;
    }

    ScriptHost& host() { return *host_; }
    lua_State* state() { return host_->state(); }

    // The host's entries at the current time.
    bool event(const std::string& name, int source, ScriptArgs args = {}) {
        return host().event(name, source, args, now);
    }
    bool netEvent(const std::string& name, int source, ByteReader& args) {
        return host().netEvent(name, source, args, now);
    }
    bool command(int source, const std::string& name, const std::string& raw) {
        return host().command(source, name, raw, now);
    }
    void stopResource(const std::string& name) { host().stopResource(name, now); }
    // One tick without moving time.
    void tickNow() { host().tick(now); }

    // Script time moves forward by `ms` on the clock the host is handed. The
    // clock stands in the middle of a millisecond, so GetGameTimer (which
    // cuts toward zero) reads exactly the milliseconds stepped.
    void advanceMs(int ms) {
        elapsedMs += ms;
        now = kStart + (static_cast<double>(elapsedMs) + 0.5) / 1000.0;
    }
    // One server tick at 20 ticks per second.
    void tick(int ms = 50) {
        advanceMs(ms);
        tickNow();
    }

    std::unique_ptr<Server> server;
    ScriptHost* host_ = nullptr;  // owned by the server
    // The injected clock: the host starts at kStart.
    static constexpr double kStart = 1000.0;
    double now = kStart;
    int64_t elapsedMs = 0;
    TempFolder scratch{"vyr-script"};
    std::string logPath = scratch.file("script.log");
    size_t consumed = 0;
};

}  // namespace vyr::unit
