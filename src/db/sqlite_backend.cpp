// SQLite: the database every server has without setting anything up. One
// connection on the worker thread, in write-ahead-log mode with a full sync
// at every commit, so that a statement reported done survives a crash of the
// process or of the machine.
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "db/backend.h"
#include "db/errors.h"
#include "db/placeholders.h"
#include "db/portable.h"
#include "db/texts.h"

namespace vyr {

namespace {

// Prepared statements kept per SQL text: scripts run the same few statements
// over and over, and preparing costs more than running a point query.
constexpr size_t kStatementCacheSize = 128;
// How long a statement waits for a lock held by another process (an
// operator's backup or an inspection with the sqlite3 tool).
constexpr int kBusyTimeoutMs = 5000;

bool equalsNoCase(const char* a, const char* b) {
    if (!a) return false;
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return *a == *b;
}

class SqliteBackend final : public DbBackend {
public:
    explicit SqliteBackend(std::string path) : path_(std::move(path)) {}

    ~SqliteBackend() override { close(); }

    bool connected() const override { return db_ != nullptr; }

    bool connect(std::string& error) override {
        close();
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            error = db_ ? sqlite3_errmsg(db_) : "out of memory";
            close();
            return false;
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        // WAL: readers (a backup, the sqlite3 tool) never block the server and
        // a commit is one append. synchronous=FULL: the log is synced at each
        // commit, so "done" means on disk, not only in the OS cache.
        static const char* const kSetup[] = {
            "PRAGMA journal_mode=WAL",
            "PRAGMA synchronous=FULL",
            "PRAGMA foreign_keys=ON",
        };
        for (const char* pragma : kSetup) {
            char* message = nullptr;
            if (sqlite3_exec(db_, pragma, nullptr, nullptr, &message) != SQLITE_OK) {
                error = message ? message : sqlite3_errmsg(db_);
                sqlite3_free(message);
                close();
                return false;
            }
        }
        return true;
    }

    DbResult run(const std::string& sql, const std::vector<DbValue>& params) override {
        if (auto refused = checkTextParameters(params)) return std::move(*refused);
        DbResult failed;
        sqlite3_stmt* stmt = prepare(sql, failed);
        if (!stmt) return failed;
        const int expected = sqlite3_bind_parameter_count(stmt);
        if (expected != static_cast<int>(params.size())) {
            return DbResult::failure(wrongParameterCount(expected, params.size()), dbcode::kParameters);
        }
        for (int i = 0; i < expected; ++i) {
            if (!bind(stmt, i + 1, params[static_cast<size_t>(i)])) {
                DbResult r = engineFailure();
                sqlite3_clear_bindings(stmt);
                return r;
            }
        }
        DbResult result;
        const bool readOnly = sqlite3_stmt_readonly(stmt) != 0;
        // Zero marks "nothing inserted yet", so that an update, or an upsert
        // that updated, reports no id left over from an earlier insert.
        if (!readOnly) sqlite3_set_last_insert_rowid(db_, 0);
        const int columns = sqlite3_column_count(stmt);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (result.columns.empty() && columns > 0) {
                for (int c = 0; c < columns; ++c) {
                    const char* name = sqlite3_column_name(stmt, c);
                    result.columns.emplace_back(name ? name : "");
                }
            }
            std::vector<DbValue>& row = result.rows.emplace_back();
            row.reserve(static_cast<size_t>(columns));
            for (int c = 0; c < columns; ++c) row.push_back(cell(stmt, c));
        }
        if (rc != SQLITE_DONE) {
            result = engineFailure();
        } else if (!readOnly) {
            result.changed = sqlite3_changes64(db_);
            const sqlite3_int64 rowid = sqlite3_last_insert_rowid(db_);
            if (rowid != 0) {
                result.hasLastId = true;
                result.lastId = rowid;
            }
        }
        if (result.ok) applyPortableRules(result, !readOnly);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return result;
    }

    DbResult begin() override { return exec("BEGIN IMMEDIATE"); }
    DbResult commit() override { return exec("COMMIT"); }
    DbResult rollback() override {
        // Some errors (a full disk) end the transaction by themselves; a
        // rollback then has nothing to undo and is not a failure.
        if (db_ && sqlite3_get_autocommit(db_)) return {};
        return exec("ROLLBACK");
    }

    std::string describe() const override { return "SQLite " + path_; }
    bool groupsCommits() const override { return true; }

private:
    // The failure the connection reports for its last call.
    DbResult engineFailure() const {
        const std::string text = sqlite3_errmsg(db_);
        const char* code = sqliteErrorCode(sqlite3_extended_errcode(db_), text);
        return DbResult::failure(engineErrorMessage(code, text), code);
    }

    DbResult exec(const char* sql) {
        if (!db_) return DbResult::failure(kNotOpen, dbcode::kConnection);
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            DbResult r = engineFailure();
            sqlite3_free(message);
            return r;
        }
        return {};
    }

    sqlite3_stmt* prepare(const std::string& original, DbResult& failed) {
        auto it = cache_.find(original);
        if (it != cache_.end()) return it->second;
        if (!db_) {
            failed = DbResult::failure(kNotOpen, dbcode::kConnection);
            return nullptr;
        }
        // Kept by the script's text: the translation runs once per statement.
        const PlaceholderSql translated = sqlitePlaceholders(original);
        if (translated.mixed) {
            failed = DbResult::failure(kMixedPlaceholders, dbcode::kParameters);
            return nullptr;
        }
        const std::string& sql = translated.text;
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                               &stmt, &tail) != SQLITE_OK) {
            failed = engineFailure();
            return nullptr;
        }
        if (!stmt) {
            failed = DbResult::failure(kEmptyStatement, dbcode::kSyntax);
            return nullptr;
        }
        // A second statement after the first would be silently ignored;
        // refuse the whole text instead.
        if (tail && tail < sql.data() + sql.size()) {
            sqlite3_stmt* rest = nullptr;
            const int left = static_cast<int>(sql.data() + sql.size() - tail);
            const int rc = sqlite3_prepare_v2(db_, tail, left, &rest, nullptr);
            const bool more = rc != SQLITE_OK || rest != nullptr;
            sqlite3_finalize(rest);
            if (more) {
                sqlite3_finalize(stmt);
                failed = DbResult::failure(kOneStatementOnly, dbcode::kSyntax);
                return nullptr;
            }
        }
        if (cache_.size() >= kStatementCacheSize) clearCache();
        cache_.emplace(original, stmt);
        return stmt;
    }

    bool bind(sqlite3_stmt* stmt, int index, const DbValue& v) {
        int rc = SQLITE_OK;
        switch (v.type) {
        case DbValue::Type::Null: rc = sqlite3_bind_null(stmt, index); break;
        case DbValue::Type::Boolean:
        case DbValue::Type::Integer: rc = sqlite3_bind_int64(stmt, index, v.integer); break;
        case DbValue::Type::Real: rc = sqlite3_bind_double(stmt, index, v.real); break;
        case DbValue::Type::Text:
            rc = sqlite3_bind_text64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
            break;
        case DbValue::Type::Blob:
            rc = sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
            break;
        }
        return rc == SQLITE_OK;
    }

    static DbValue cell(sqlite3_stmt* stmt, int c) {
        switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: {
            const sqlite3_int64 v = sqlite3_column_int64(stmt, c);
            // SQLite has no boolean type: a column declared BOOLEAN gives
            // back what the script stored, not 0 or 1.
            const char* declared = sqlite3_column_decltype(stmt, c);
            if (equalsNoCase(declared, "BOOLEAN") || equalsNoCase(declared, "BOOL"))
                return DbValue::boolean(v != 0);
            return DbValue::integerValue(v);
        }
        case SQLITE_FLOAT: return DbValue::realValue(sqlite3_column_double(stmt, c));
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            const int n = sqlite3_column_bytes(stmt, c);
            return DbValue::text(std::string(p ? p : "", static_cast<size_t>(n)));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, c));
            const int n = sqlite3_column_bytes(stmt, c);
            return DbValue::blob(p ? std::string(p, static_cast<size_t>(n)) : std::string());
        }
        default: return DbValue::null();
        }
    }

    void clearCache() {
        for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
        cache_.clear();
    }

    void close() {
        clearCache();
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace

std::unique_ptr<DbBackend> makeSqliteBackend(const std::string& path) {
    return std::make_unique<SqliteBackend>(path);
}

bool isPostgresUrl(const std::string& setting) {
    return setting.rfind("postgresql://", 0) == 0 || setting.rfind("postgres://", 0) == 0;
}

const char* engineOf(const std::string& setting) { return isPostgresUrl(setting) ? "postgresql" : "sqlite"; }

std::unique_ptr<DbBackend> makeBackend(const std::string& setting) {
    if (isPostgresUrl(setting)) return makePostgresBackend(setting);
    return makeSqliteBackend(setting);
}

}  // namespace vyr
