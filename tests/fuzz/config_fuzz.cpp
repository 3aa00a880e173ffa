// Config::load on any file, then every reading the server makes of it: the
// settings with their ranges and the start list of resources.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "server/server.h"
#include "util/config.h"

using vyr::fuzz::fuzzCheck;

// Each input becomes one whole file, checked in two stages: first the raw key and value map, then
// the settings a Server derives from it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = (vyr::fuzz::workFolder() / "server.cfg").string();
    // The path is the same on every run, so the truncating write matters: no tail of a longer
    // earlier input survives. Binary mode keeps carriage returns and zero bytes as they came.
    vyr::fuzz::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));

    vyr::Config config;
    fuzzCheck(config.load(path), "a readable file failed to load");
    for (const auto& [key, value] : config.values) {
        fuzzCheck(vyr::trim(key) == key && vyr::trim(value) == value, "a key or value kept blanks at an end");
        fuzzCheck(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                  "a line feed inside a key or value");
        // Only the key is checked, since a value may hold '=': "a=b=c" passes as "a" and "b=c",
        // but a key "a=b" aborts.
        fuzzCheck(key.find('=') == std::string::npos, "a key holds '='");
    }

    vyr::Server server;
    // Must come before readSettings, or the range checks below would not test this input.
    server.config = config;
    server.readSettings();
    fuzzCheck(server.maxPlayers >= 1 && server.maxPlayers <= 1000, "maxplayers out of range");
    fuzzCheck(server.maxPerIp >= 1 && server.maxPerIp <= 1000, "max_per_ip out of range");
    fuzzCheck(server.tickrate >= 5 && server.tickrate <= 60, "tickrate out of range");
    fuzzCheck(server.hour >= 0 && server.hour <= 23, "hour out of range");
    (void)config.getFloat("minute_seconds", 2.0f);
    (void)config.getInt("listed", 1);
    for (const std::string& word : vyr::splitWords(config.get("resources", ""))) {
        fuzzCheck(!word.empty(), "an empty word");
        // These six are the characters isspace accepts in the C locale.
        for (char c : word) fuzzCheck(c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f',
                                      "a blank inside a word");
    }
    return 0;
}
