#pragma once
// One connection to a database, driven by the database worker's thread only.
// Knows no Lua and no game: it runs one statement with bound parameters and
// hands back rows, or the database's own message.
#include <memory>
#include <string>
#include <vector>

#include "db/value.h"

namespace vyr {

class DbBackend {
public:
    virtual ~DbBackend() = default;
    // True while the connection is usable; a backend whose connection broke
    // says false here so that the next statement connects anew.
    virtual bool connected() const = 0;
    // Opens the file or connects; false with the reason in `error`.
    virtual bool connect(std::string& error) = 0;
    // Exactly one statement; `?` marks each parameter.
    virtual DbResult run(const std::string& sql, const std::vector<DbValue>& params) = 0;
    virtual DbResult begin() = 0;
    virtual DbResult commit() = 0;
    virtual DbResult rollback() = 0;
    // What the log may show of the target: no passwords.
    virtual std::string describe() const = 0;
    // True when statements may share one commit, each under a savepoint of
    // its own (cheap for an in-process database, a round trip each for a
    // server).
    virtual bool groupsCommits() const { return false; }
};

// True when `setting` (the `database` key) names a PostgreSQL server.
bool isPostgresUrl(const std::string& setting);

// A file of SQLite, created when missing; write-ahead log, and every commit
// on disk before it is reported.
std::unique_ptr<DbBackend> makeSqliteBackend(const std::string& path);

// A PostgreSQL server named by a postgresql:// (or postgres://) URL. In a
// build without PostgreSQL the backend fails every connect with a reason
// that says so.
std::unique_ptr<DbBackend> makePostgresBackend(const std::string& url);
// False in builds without PostgreSQL (the Windows build).
bool postgresBuiltIn();

// "postgresql" or "sqlite": the engine the `database` setting names.
const char* engineOf(const std::string& setting);

// The backend the `database` setting asks for.
std::unique_ptr<DbBackend> makeBackend(const std::string& setting);

}  // namespace vyr
