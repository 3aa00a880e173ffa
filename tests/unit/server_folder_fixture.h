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

#include "host_support.h"
#include "net/protocol.h"
#include "script/host.h"
#include "server/server.h"
#include "util/log.h"
#include "util_test_support.h"

namespace vyr::unit {

class ServerFolderFixture : public ::testing::Test {
protected:
    using Strings = std::vector<std::string>;

    explicit ServerFolderFixture(const char* prefix) : folder_(prefix), root_(utf8Path(folder_.path())) {}

    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(root_);
        logPath_ = (root_ / "test.log").string();
        logOpen(logPath_, false);
        server_ = std::make_unique<Server>();
        ASSERT_TRUE(attachScriptHost(*server_).init(now_));
    }
    void TearDown() override {
        server_.reset();
        logOpen("", true);
        std::error_code ec;
        std::filesystem::current_path(oldCwd_, ec);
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

    TempFolder folder_;  // removed with the fixture, after TearDown left it
    std::filesystem::path root_;
    std::filesystem::path oldCwd_;
    std::string logPath_;
    size_t seen_ = 0;
    std::unique_ptr<Server> server_;
    // The time handed to every call the test makes into the server.
    double now_ = 1000.0;
};

}  // namespace vyr::unit
