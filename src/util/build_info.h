#pragma once
// What this binary is: the release version, the commit it was built from
// ("unknown" outside a checkout), the compiler and the build type. Fixed at
// build time; any thread.
namespace vyr {

struct BuildInfo {
    const char* version;    // 1.0.0
    const char* commit;     // git describe: a tag or hash, "-dirty" for local changes
    const char* compiler;   // g++ 12.2.0, clang++ 14.0.6
    const char* buildType;  // RelWithDebInfo, Debug, ...
};

const BuildInfo& buildInfo();

}  // namespace vyr
