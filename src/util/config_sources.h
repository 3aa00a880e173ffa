#pragma once
// Settings that come from elsewhere than server.cfg: the environment
// (VYR_<KEY>, or VYR_<KEY>_FILE naming a file that holds the value, as
// systemd credentials and container secrets hand them over) and the command
// line (--set key=value). The file is read first, the environment overrides
// it, the command line overrides both. Also: how such values may be shown,
// so that no secret reaches the log.
#include <functional>
#include <string>
#include <vector>

#include "util/config.h"

namespace vyr {

enum class ConfigOrigin { Environment, EnvironmentFile, CommandLine };

struct ConfigOverride {
    std::string key;
    std::string value;
    ConfigOrigin origin = ConfigOrigin::CommandLine;
    // The variable the value came from (VYR_PORT, VYR_RCON_PASSWORD_FILE);
    // empty for the command line.
    std::string variable;
};

// Reads one environment variable; false when it is not set.
using EnvironmentLookup = std::function<bool(const std::string& name, std::string& value)>;

// "VYR_" and the key with ASCII letters upper-cased: rcon_password ->
// VYR_RCON_PASSWORD.
std::string environmentName(const std::string& key);

// The overrides for `config`, in the order they apply. The environment is
// asked only about the keys in `known` and the keys the file already holds
// (a script's own setting is overridden once the file names it): unrelated
// VYR_ variables of the operator's shell are never read, so they can be
// neither taken by mistake nor warned about. `sets` are the command line's
// key=value texts, in order, any key. False, with `error` (Russian, no
// value in it) and nothing to apply, when a setting cannot be taken: both
// VYR_<KEY> and VYR_<KEY>_FILE set, a value file that cannot be read, a
// --set without '=' or with an empty key.
bool gatherOverrides(const Config& config, const EnvironmentLookup& lookup, const std::vector<std::string>& sets,
                     std::vector<ConfigOverride>& out, std::string& error,
                     const std::vector<ConfigKey>& known);

void applyOverrides(Config& config, const std::vector<ConfigOverride>& overrides);

// One log line per override: which key, from where, and its value unless
// that is secret (shownValue).
std::vector<std::string> describeOverrides(const std::vector<ConfigOverride>& overrides);

// Keys whose values are never shown: rcon_password and anything whose name
// holds "password", "secret" or "token" (any case).
bool isSecretKey(const std::string& key);
// The value as it may appear in a log: "***" for a secret key; a URL or
// connection string (database) with its password replaced by "***"; else
// the value itself.
std::string shownValue(const std::string& key, const std::string& value);

}  // namespace vyr
