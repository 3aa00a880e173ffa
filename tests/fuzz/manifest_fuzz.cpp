// Resource loading with any manifest text: Server::loadResource evaluates the
// text in its own throw-away state, expands the file lists (names, wildcards,
// paths with "..") and reads the files. A failed load must leave the output
// record as it was; a good one must hold only files that exist inside the
// resource folder.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "script/host.h"
#include "server/resource.h"
#include "server/server.h"

using vyr::fuzz::fuzzCheck;

namespace {

// Words that let a manifest loop or allocate without end: the manifest is
// the operator's own code, and an endless one stalls the start-up by design,
// so such inputs are not interesting here.
bool mayRunForever(const std::string& text) {
    static const char* const kWords[] = {"while", "repeat", "goto", "for", "function", "rep"};
    for (const char* w : kWords)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto& dir = vyr::fuzz::workFolder();
    vyr::fuzz::writeFile(dir / "resources/fz/a.lua", "a");
    vyr::fuzz::writeFile(dir / "resources/fz/b.lua", "bb");
    vyr::fuzz::writeFile(dir / "resources/fz/notes.txt", "notes");
    vyr::fuzz::writeFile(dir / "resources/fz/client/c1.lua", "c1");
    vyr::fuzz::writeFile(dir / "resources/fz/client/c2.lua", "c2");
    vyr::fuzz::writeFile(dir / "resources/fz/a*b*c", "star");
    vyr::fuzz::writeFile(dir / "resources/[cat]/inner/x.lua", "x");
    vyr::fuzz::writeFile(dir / "resources/[cat]/inner/fxmanifest.lua", "server_script 'x.lua'\n");
    vyr::fuzz::writeFile(dir / "resources/other/secret.lua", "secret");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (mayRunForever(text)) return 0;
    const auto& dir = vyr::fuzz::workFolder();
    vyr::fuzz::writeFile(dir / "resources/fz/fxmanifest.lua", text);

    vyr::Server server;
    // The manifest is evaluated by the script host, as in the server program.
    server.script = std::make_unique<vyr::ScriptHost>(server.game);
    vyr::Resource out;
    out.name = "untouched";
    out.description = "before";
    if (!server.loadResource("fz", out)) {
        fuzzCheck(out.name == "untouched" && out.description == "before" && out.serverFiles.empty() &&
                      out.clientFiles.empty(),
                  "a failed load changed the record");
        return 0;
    }
    fuzzCheck(out.name == "fz", "the record carries another name");
    for (const auto* files : {&out.serverFiles, &out.clientFiles}) {
        for (const vyr::ResourceFile& f : *files) {
            fuzzCheck(f.path.find("..") == std::string::npos, "a path with '..' was read");
            fuzzCheck(f.code != "secret", "a file outside the resource folder was read");
        }
    }
    return 0;
}
