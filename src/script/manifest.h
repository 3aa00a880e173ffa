#pragma once
// What a resource manifest lists, as the manifest evaluator (manifest.cpp,
// run through ScriptHost::evaluateManifest) reads it. No Lua types here.
#include <string>
#include <vector>

namespace vyr {

struct ManifestLists {
    std::vector<std::string> shared;
    std::vector<std::string> server;
    std::vector<std::string> client;
    std::vector<std::string> description;
};

}  // namespace vyr
