#pragma once
// A server with its scripting host in a fresh scratch folder that is the
// working directory, the log going to a file there; the folder is removed
// and the working directory and the console log restored afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "script/host.h"
#include "server/server.h"
#include "util/log.h"
#include "util_test_support.h"

namespace vyr::testing {

class ServerFolderFixture : public ::testing::Test {
protected:
    using Strings = std::vector<std::string>;

    explicit ServerFolderFixture(const char* prefix) : prefix_(prefix) {}

    void SetUp() override {
        root_ = makeTempDir(prefix_);
        ASSERT_FALSE(root_.empty());
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(root_);
        logPath_ = (root_ / "test.log").string();
        logOpen(logPath_, false);
        server_ = std::make_unique<Server>();
        ASSERT_TRUE(server_->script.init(now_));
    }
    void TearDown() override {
        server_.reset();
        logOpen("", true);
        std::error_code ec;
        std::filesystem::current_path(oldCwd_, ec);
        std::filesystem::remove_all(root_, ec);
    }

    static void put(const std::string& path, const std::string& content) {
        std::filesystem::path p(path);
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    // Log lines without their time stamps.
    Strings logLines() const {
        std::ifstream f(logPath_, std::ios::binary);
        Strings out;
        std::string line;
        while (std::getline(f, line)) {
            dropLogCr(line);
            size_t cut = line.find("] ");
            out.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
        }
        return out;
    }
    // Lines logged since the previous call.
    Strings newLines() {
        Strings all = logLines();
        Strings fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }

    // A player record as admission leaves it, without going through a socket.
    Player& addPlayer(uint16_t id, const std::string& name, uint32_t ip, uint16_t port,
                      uint32_t token, bool joined) {
        auto p = std::make_unique<Player>();
        p->id = id;
        p->name = name;
        p->joined = joined;
        NetAddress addr;
        addr.ip = ip;
        addr.port = port;
        p->conn.reset(addr, token, 0.0);
        Player& ref = *p;
        server_->playerByAddr[addressKey(addr)] = id;
        server_->players[id] = std::move(p);
        return ref;
    }

    std::filesystem::path root_;
    std::filesystem::path oldCwd_;
    std::string logPath_;
    size_t seen_ = 0;
    std::unique_ptr<Server> server_;
    // The time handed to every call the test makes into the server.
    double now_ = 1000.0;

private:
    const char* prefix_;
};

}  // namespace vyr::testing
