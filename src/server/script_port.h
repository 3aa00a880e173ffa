#pragma once
// The script port: the one road from the server into scripts. The server
// calls scripts only through ScriptPort; script/ implements it (the Lua host)
// and main.cpp hands that implementation to the server. NoScripts
// (no_scripts.h) is the port of a server without scripts. Plain C++ types
// only: nothing here knows Lua. Main thread only.
//
// Every entry takes `now`, the caller's clock reading of the pass or packet
// that caused it. Failures inside scripts never reach the caller: the
// implementation logs them and returns the neutral result named below.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "net/bytes.h"
#include "server/resource.h"
#include "server/script_usage.h"

namespace vyr {

// One argument of a server event, built by the server and turned into a
// script value when the event is dispatched. Integers are widened with
// their sign; a Vector3 becomes the scripts' vector3 (built inside the
// event's call, so a script that broke vector3 fails that event).
struct ScriptArg {
    enum class Kind : uint8_t { Nil, Boolean, Integer, Number, Text, Vector3 };

    static ScriptArg nil() { return ScriptArg{}; }
    static ScriptArg boolean(bool v) {
        ScriptArg a;
        a.kind = Kind::Boolean;
        a.intValue = v ? 1 : 0;
        return a;
    }
    static ScriptArg integer(int64_t v) {
        ScriptArg a;
        a.kind = Kind::Integer;
        a.intValue = v;
        return a;
    }
    static ScriptArg number(double v) {
        ScriptArg a;
        a.kind = Kind::Number;
        a.numValue = v;
        return a;
    }
    // Copied: a handler may remove the record the text came from.
    static ScriptArg text(std::string_view v) {
        ScriptArg a;
        a.kind = Kind::Text;
        a.textValue.assign(v.data(), v.size());
        return a;
    }
    static ScriptArg vector3(const Vec3& v) {
        ScriptArg a;
        a.kind = Kind::Vector3;
        a.vecValue = v;
        return a;
    }

    Kind kind = Kind::Nil;
    int64_t intValue = 0;
    double numValue = 0.0;
    std::string textValue;
    Vec3 vecValue;
};

using ScriptArgs = std::initializer_list<ScriptArg>;

// What a resource manifest lists, as the scripts' manifest evaluator reads it.
struct ManifestLists {
    std::vector<std::string> shared;
    std::vector<std::string> server;
    std::vector<std::string> client;
    std::vector<std::string> description;
};

// What the server hands the scripts from its configuration (configure); the
// scripts read no configuration of their own.
struct ScriptSettings {
    // Seconds one call of a resource may run, the handlers it sets off
    // included; 0 turns the watchdog off (script_timeout).
    double timeoutSeconds = 5.0;
    // Bytes of script memory each resource may hold; 0: no cap (script_memory_mb).
    int64_t memoryLimitBytes = 0;
    // The scripts' database (database): opened on its first use only.
    std::string database = "server.db";
    // Database requests one resource may have waiting, and their bytes
    // (db_max_pending, db_max_pending_mb).
    size_t dbMaxPending = 10000;
    size_t dbMaxPendingBytes = size_t{64} << 20;
    // Connections to a database server (database_connections); SQLite
    // always has one.
    size_t dbConnections = 4;
    // Scripts' HTTP requests in flight, every resource together and each
    // alone, the bytes they may hold, and a file of authorities trusted
    // besides the system's (http_max_requests, http_max_per_resource,
    // http_max_queued_mb, http_ca_file).
    size_t httpMaxRequests = 256;
    size_t httpMaxPerResource = 128;
    size_t httpMaxQueuedBytes = size_t{64} << 20;
    std::string httpCaFile;
};

class ScriptPort {
public:
    virtual ~ScriptPort() = default;

    // Takes effect at the next init (the watchdog's timer) or at once (the
    // memory cap, the database limits before its first use).
    virtual void configure(const ScriptSettings& settings) = 0;
    // Starts the scripts afresh (ending any earlier run); `now` is script
    // time 0. False, with its reason logged, when they cannot start.
    virtual bool init(double now) = 0;
    // Ends the scripts; the entries below then do nothing and return their
    // neutral results. The server calls it before its records go.
    virtual void shutdown() = 0;

    // --- entries --------------------------------------------------------------
    // How many of the resource's server files failed to load or run (0 when
    // scripts are off).
    virtual int startResource(const Resource& resource, double now) = 0;
    virtual void stopResource(const std::string& name, double now) = 0;
    // With `reportNext`, the scripts' next wake is asked for too (see
    // nextTickDue); without, it is left unknown.
    virtual void tick(double now, bool reportNext) = 0;
    // When the scripts next need a tick, on the caller's clock: +infinity
    // when nothing waits; -infinity when not known, which is the case after
    // any entry other than a tick that reported it.
    virtual double nextTickDue() const = 0;
    // A server event; false only when a handler cancelled it.
    virtual bool event(const std::string& name, int source, ScriptArgs args, double now) = 0;
    // An event a client sent, its arguments still in the script value
    // encoding; the boolean the dispatcher returned (true when scripts are off).
    virtual bool netEvent(const std::string& name, int source, ByteReader& args, double now) = 0;
    // True when a script command of that name exists (and ran).
    virtual bool command(int source, const std::string& name, const std::string& raw, double now) = 0;
    // Hands the answers of the scripts' workers (database, HTTP) that
    // arrived since the last call to the scripts waiting for them. Every
    // main-loop pass calls it; cheap when nothing arrived.
    virtual void deliverAnswers(double now) = 0;

    // --- resource files -------------------------------------------------------
    // Evaluates a resource manifest; false with the reason in `error`.
    virtual bool evaluateManifest(const std::string& resource, const std::string& text, ManifestLists& lists,
                                  std::string& error) = 0;
    // Checks a client script file without running it; false with the
    // compiler's message ("<chunk>:<line>: ...") in `error`.
    virtual bool checkSyntax(const std::string& chunkName, const std::string& code, std::string& error) = 0;

    // --- figures --------------------------------------------------------------
    // Time and memory per resource (metrics, `perf`, hitch reports).
    virtual const ScriptUsage& usage() const = 0;
    virtual ScriptUsage& usage() = 0;
    // Bytes the scripts hold now, and each resource's cap (0: none).
    virtual size_t memoryBytes() const = 0;
    virtual int64_t memoryLimit() const = 0;
};

}  // namespace vyr
