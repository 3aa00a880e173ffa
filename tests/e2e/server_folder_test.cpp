// The server's own folder as an operator may name it: Cyrillic letters in
// the folder, in resource file names and in saved data, and a stop typed on
// the console. On Windows this is where the program's UTF-16 paths meet the
// UTF-8 text of its configuration and scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "harness.h"
#include "scenario.h"
#include "support/file_text.h"

namespace vyr::e2e {
namespace {

namespace fs = std::filesystem;

using test::readAll;

// A zero byte and a CR LF in the middle: the save must keep every byte.
const std::string kSaved = std::string("счёт: 7\0\r\nконец", 24);

const std::map<std::string, std::string> kKeeper = {
    {"keeper/fxmanifest.lua", "server_script 'основной.lua'\n"},
    {"keeper/данные/старт.txt", "привет из файла"},
    {"keeper/основной.lua",
     "local shipped = LoadResourceFile('keeper', 'данные/старт.txt')\n"
     "print('прочитано: ' .. tostring(shipped))\n"
     "local data = 'счёт: 7\\0\\r\\nконец'\n"
     "local ok = SaveResourceFile('keeper', 'сохранено/итог.txt', data)\n"
     "local back = LoadResourceFile('keeper', 'сохранено/итог.txt')\n"
     "print(('сохранено: %s, прочитано назад: %d байт, совпало: %s')\n"
     "  :format(tostring(ok), #back, tostring(back == data)))\n"},
};

TEST(ServerFolder, CyrillicNamesHoldConfigResourcesSavedFilesAndTheLog) {
    ServerProcess server;
    server.setFolderPrefix("сервер-проба");
    ASSERT_TRUE(server.start(quietConfig("name = Папка\nresources = keeper\n"), kKeeper));
    EXPECT_NE(fs::path(server.folder()).filename().string().find("сервер-проба"), std::string::npos);

    ASSERT_TRUE(server.waitForLog("сохранено: true", startTimeout(Millis(5000))));
    EXPECT_EQ(server.countLog("прочитано: привет из файла"), 1u);
    EXPECT_EQ(server.countLog("сохранено: true, прочитано назад: 24 байт, совпало: true"), 1u);
    EXPECT_EQ(server.countLog("[lua]"), 0u);
    const fs::path saved =
        fs::path(server.folder()) / "resources" / "keeper" / "сохранено" / "итог.txt";
    EXPECT_EQ(readAll(saved), kSaved);
    EXPECT_FALSE(fs::exists(saved.string() + ".tmp"));
}

TEST(ServerFolder, QuitTypedOnTheConsoleStopsWithStatusZero) {
    ServerProcess server;
    server.setFolderPrefix("сервер-консоль");
    ASSERT_TRUE(server.start(quietConfig()));
    const size_t before = server.log().size();
    ASSERT_TRUE(server.typeLine("quit"));
    EXPECT_TRUE(server.waitForLog("Сервер остановлен", startTimeout(Millis(5000)), before));
    // The process ends by itself; stop() then only collects its status.
    EXPECT_TRUE(server.waitForExit(startTimeout(Millis(5000))));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace vyr::e2e
