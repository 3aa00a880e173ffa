// PostgreSQL over libpq, for servers that share accounts and bans between
// machines. The same `?` placeholders and row shapes as SQLite: placeholders
// become $n, parameters go typed (bigint, double precision, boolean, bytea)
// except text, which takes whatever type the statement needs.
#include <libpq-fe.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/backend.h"
#include "db/errors.h"
#include "db/placeholders.h"
#include "db/portable.h"
#include "db/texts.h"

namespace vyr {

namespace {

// Type ids of the built-in types (pg_type.oid; fixed by the server).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// A server that does not answer a connect within this many seconds is
// reported down rather than holding every query behind it.
constexpr const char* kConnectTimeoutSeconds = "5";

void putBigEndian(std::string& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// bytea in the text result format: "\x" and two hex digits a byte (the
// server's default output since version 9.0).
std::string decodeBytea(const char* p, size_t n) {
    std::string out;
    if (n < 2 || p[0] != '\\' || p[1] != 'x') return std::string(p, n);
    out.reserve((n - 2) / 2);
    for (size_t i = 2; i + 1 < n; i += 2) {
        const int hi = hexDigit(p[i]), lo = hexDigit(p[i + 1]);
        if (hi < 0 || lo < 0) break;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

DbValue cell(const PGresult* res, int row, int col) {
    if (PQgetisnull(res, row, col)) return DbValue::null();
    const char* p = PQgetvalue(res, row, col);
    const size_t n = static_cast<size_t>(PQgetlength(res, row, col));
    switch (PQftype(res, col)) {
    case kBoolOid: return DbValue::boolean(n > 0 && p[0] == 't');
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: return DbValue::integerValue(std::strtoll(p, nullptr, 10));
    case kFloat4Oid:
    case kFloat8Oid: return DbValue::realValue(std::strtod(p, nullptr));
    case kNumericOid: {
        // SUM and AVG of integers are numeric: whole values that fit stay
        // integers, the rest become floats.
        if (std::strpbrk(p, ".eEN") == nullptr) {
            errno = 0;
            char* end = nullptr;
            const long long v = std::strtoll(p, &end, 10);
            if (errno == 0 && end && *end == '\0') return DbValue::integerValue(v);
        }
        return DbValue::realValue(std::strtod(p, nullptr));
    }
    case kByteaOid: return DbValue::blob(decodeBytea(p, n));
    default: return DbValue::text(std::string(p, n));
    }
}

// libpq's own messages on one line: they end in a line feed and may run over
// several lines with a tab-indented hint.
std::string trimmed(const char* message) {
    std::string s;
    for (const char* p = message ? message : ""; *p; ++p) {
        const bool blank = *p == '\n' || *p == '\t' || *p == '\r';
        if (blank) {
            if (!s.empty() && s.back() != ' ') s += ' ';
        } else {
            s += *p;
        }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void ignoreNotice(void*, const char*) {}

class PostgresBackend final : public DbBackend {
public:
    explicit PostgresBackend(std::string url) : url_(std::move(url)) {}
    ~PostgresBackend() override { close(); }

    bool connected() const override { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

    bool connect(std::string& error) override {
        close();
        // The URL comes last so that anything it sets wins over our defaults.
        const char* keys[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
        const char* values[] = {kConnectTimeoutSeconds, "UTF8", url_.c_str(), nullptr};
        conn_ = PQconnectdbParams(keys, values, 1);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            error = trimmed(conn_ ? PQerrorMessage(conn_) : "out of memory");
            close();
            return false;
        }
        // Notices ("table exists, skipping") would go to standard error.
        PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
        return true;
    }

    DbResult run(const std::string& sql, const std::vector<DbValue>& params) override {
        if (auto refused = checkTextParameters(params)) return std::move(*refused);
        const PlaceholderSql numbered = numberPlaceholders(sql);
        if (numbered.mixed) return DbResult::failure(kMixedPlaceholders, dbcode::kParameters);
        if (numbered.count != static_cast<int>(params.size()))
            return DbResult::failure(wrongParameterCount(numbered.count, params.size()), dbcode::kParameters);
        const size_t count = params.size();
        std::vector<Oid> types(count, 0);
        std::vector<const char*> values(count, nullptr);
        std::vector<int> lengths(count, 0);
        std::vector<int> formats(count, 0);
        std::vector<std::string> encoded(count);
        for (size_t i = 0; i < count; ++i) {
            const DbValue& v = params[i];
            std::string& e = encoded[i];
            switch (v.type) {
            case DbValue::Type::Null: continue;
            case DbValue::Type::Boolean:
                types[i] = kBoolOid;
                e.assign(1, v.integer ? '\1' : '\0');
                break;
            case DbValue::Type::Integer:
                types[i] = kInt8Oid;
                putBigEndian(e, static_cast<uint64_t>(v.integer));
                break;
            case DbValue::Type::Real: {
                types[i] = kFloat8Oid;
                uint64_t bits = 0;
                std::memcpy(&bits, &v.real, sizeof bits);
                putBigEndian(e, bits);
                break;
            }
            case DbValue::Type::Text:
                // Checked above: no zero byte, so the C string is the whole text.
                values[i] = v.bytes.c_str();
                continue;
            case DbValue::Type::Blob:
                types[i] = kByteaOid;
                formats[i] = 1;
                values[i] = v.bytes.data();
                lengths[i] = static_cast<int>(v.bytes.size());
                continue;
            }
            formats[i] = 1;
            values[i] = e.data();
            lengths[i] = static_cast<int>(e.size());
        }
        PGresult* res = PQexecParams(conn_, numbered.text.c_str(), static_cast<int>(count), types.data(),
                                     values.data(), lengths.data(), formats.data(), 0);
        DbResult result = collect(res);
        PQclear(res);
        return result;
    }

    DbResult begin() override { return exec("BEGIN"); }
    DbResult commit() override { return exec("COMMIT"); }
    DbResult rollback() override { return exec("ROLLBACK"); }

    std::string describe() const override {
        // Host, port and database only: the URL may carry a password.
        std::string out = "PostgreSQL";
        if (conn_) {
            out += ' ';
            out += PQhost(conn_) ? PQhost(conn_) : "";
            out += ':';
            out += PQport(conn_) ? PQport(conn_) : "";
            out += '/';
            out += PQdb(conn_) ? PQdb(conn_) : "";
        }
        return out;
    }

private:
    DbResult exec(const char* sql) {
        if (!conn_) return DbResult::failure(kNotOpen, dbcode::kConnection);
        PGresult* res = PQexec(conn_, sql);
        DbResult result = collect(res);
        PQclear(res);
        return result;
    }

    DbResult collect(PGresult* res) {
        const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
            const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
            // No server message: the connection itself failed.
            const std::string text = primary ? primary : trimmed(PQerrorMessage(conn_));
            const char* code = postgresErrorCode(primary && state ? state : "");
            return DbResult::failure(engineErrorMessage(code, text), code);
        }
        DbResult result;
        const int columns = PQnfields(res);
        const int rows = PQntuples(res);
        if (rows > 0) {
            result.columns.reserve(static_cast<size_t>(columns));
            for (int c = 0; c < columns; ++c) result.columns.emplace_back(PQfname(res, c));
            result.rows.resize(static_cast<size_t>(rows));
            for (int r = 0; r < rows; ++r) {
                std::vector<DbValue>& row = result.rows[static_cast<size_t>(r)];
                row.reserve(static_cast<size_t>(columns));
                for (int c = 0; c < columns; ++c) row.push_back(cell(res, r, c));
            }
        }
        const char* tuples = PQcmdTuples(res);
        const char* command = PQcmdStatus(res);
        const bool wrote = command && (std::strncmp(command, "INSERT", 6) == 0 ||
                                       std::strncmp(command, "UPDATE", 6) == 0 ||
                                       std::strncmp(command, "DELETE", 6) == 0 ||
                                       std::strncmp(command, "MERGE", 5) == 0);
        const bool isSelect = command && std::strncmp(command, "SELECT", 6) == 0;
        if (!isSelect && tuples && *tuples) result.changed = std::strtoll(tuples, nullptr, 10);
        // PostgreSQL has no "last row id": a RETURNING id gives it.
        applyPortableRules(result, wrote);
        return result;
    }

    void close() {
        if (conn_) PQfinish(conn_);
        conn_ = nullptr;
    }

    std::string url_;
    PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<DbBackend> makePostgresBackend(const std::string& url) {
    return std::make_unique<PostgresBackend>(url);
}

bool postgresBuiltIn() { return true; }

}  // namespace vyr
