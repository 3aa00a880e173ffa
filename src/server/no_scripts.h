#pragma once
// The script port of a server without scripts: every entry does nothing and
// returns its neutral result (events proceed, no command exists, a resource
// starts with no failed file). A server holds it until a script host is
// attached, so the server and its tests run without any script engine.
#include "server/script_port.h"

namespace vyr {

class NoScripts final : public ScriptPort {
public:
    void configure(const ScriptSettings& settings) override { memoryLimit_ = settings.memoryLimitBytes; }
    bool init(double) override { return true; }
    void shutdown() override {}

    int startResource(const Resource&, double) override { return 0; }
    void stopResource(const std::string&, double) override {}
    void tick(double, bool) override {}
    double nextTickDue() const override;
    bool event(const std::string&, int, ScriptArgs, double) override { return true; }
    bool netEvent(const std::string&, int, ByteReader&, double) override { return true; }
    bool command(int, const std::string&, const std::string&, double) override { return false; }
    void deliverAnswers(double) override {}

    // A manifest lists nothing, so a resource ships no files; any client
    // file passes.
    bool evaluateManifest(const std::string&, const std::string&, ManifestLists&, std::string&) override {
        return true;
    }
    bool checkSyntax(const std::string&, const std::string&, std::string&) override { return true; }

    const ScriptUsage& usage() const override { return usage_; }
    ScriptUsage& usage() override { return usage_; }
    size_t memoryBytes() const override { return 0; }
    int64_t memoryLimit() const override { return memoryLimit_; }

private:
    ScriptUsage usage_;
    int64_t memoryLimit_ = 0;
};

}  // namespace vyr
