#pragma once
// In-process harness for script tests: one Server without a socket, the real
// script host with the embedded prelude and natives, the log captured in a
// temporary file, and script time stepped by moving g_start back.
#include <gtest/gtest.h>
#include <lua.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "script/host.h"
#include "script/host_internal.h"
#include "server/server.h"
#include "util/log.h"
#include "util_test_support.h"

namespace vyr::test {

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        logPath = (std::filesystem::temp_directory_path() /
                   ("vyr-script-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
                    ".log"))
                      .string();
        logOpen(logPath, false);
        server = std::make_unique<Server>();
        server->consoleEnabled = false;
        ASSERT_TRUE(scriptInit(server.get()));
        ASSERT_EQ(lua_gettop(L), 0);
    }

    void TearDown() override {
        scriptShutdown();
        server.reset();
        // Back to the process default (console only): other suites read
        // the log from standard output.
        logOpen("", true);
        std::error_code ec;
        std::filesystem::remove(logPath, ec);
    }

    // Log lines written since the last call, without their time stamps.
    std::vector<std::string> newLines() {
        std::ifstream in(logPath, std::ios::binary);
        std::vector<std::string> all;
        std::string line;
        while (std::getline(in, line)) {
            vyr::testing::dropLogCr(line);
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
        scriptStartResource(res);
    }

    void startCode(const std::string& name, const std::string& code) {
        start(name, {ResourceFile{"main.lua", code}});
    }

    // Runs a chunk of no resource and returns tostring of its first result.
    std::string eval(const std::string& code) {
        const int top = lua_gettop(L);
        std::string out;
        if (luaL_loadstring(L, code.c_str()) != LUA_OK) {
            out = std::string("load error: ") + lua_tostring(L, -1);
        } else if (scriptCall("eval", 0, 1)) {
            size_t len = 0;
            const char* s = luaL_tolstring(L, -1, &len);
            out.assign(s, len);
        } else {
            out = "<error>";
        }
        lua_settop(L, top);
        return out;
    }

    // Script time moves forward by `ms` (the clock behind GetGameTimer is
    // real time since g_start, so moving g_start back is the same as waiting).
    void advanceMs(int ms) { g_start -= ms / 1000.0; }
    // One server tick at 20 ticks per second.
    void tick(int ms = 50) {
        advanceMs(ms);
        scriptTick();
    }

    std::unique_ptr<Server> server;
    std::string logPath;
    size_t consumed = 0;
};

}  // namespace vyr::test
