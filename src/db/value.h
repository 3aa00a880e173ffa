#pragma once
// Values that cross between scripts and a database: statement parameters
// and result cells. Plain data; no thread owns them, they are moved across.
#include <cstdint>
#include <string>
#include <vector>

namespace vyr {

struct DbValue {
    enum class Type : uint8_t { Null, Boolean, Integer, Real, Text, Blob };
    Type type = Type::Null;
    int64_t integer = 0;  // Integer; Boolean as 0 or 1
    double real = 0.0;    // Real
    std::string bytes;    // Text (any bytes, zero bytes included) or Blob

    static DbValue null() { return {}; }
    static DbValue boolean(bool b) { return {Type::Boolean, b ? 1 : 0, 0.0, {}}; }
    static DbValue integerValue(int64_t v) { return {Type::Integer, v, 0.0, {}}; }
    static DbValue realValue(double v) { return {Type::Real, 0, v, {}}; }
    static DbValue text(std::string s) { return {Type::Text, 0, 0.0, std::move(s)}; }
    static DbValue blob(std::string s) { return {Type::Blob, 0, 0.0, std::move(s)}; }
};

// The outcome of one statement (or of a transaction's begin, commit or
// rollback, which carry no rows).
struct DbResult {
    bool ok = true;
    std::string error;                      // readable message when !ok
    std::string code;                       // the portable error code when !ok (db/errors.h)
    std::vector<std::string> columns;       // names, in select order
    std::vector<std::vector<DbValue>> rows; // each as wide as `columns`
    int64_t changed = 0;                    // rows inserted, updated or deleted
    bool hasLastId = false;
    int64_t lastId = 0;  // id of the row a statement inserted (or its RETURNING value)

    static DbResult failure(std::string message, std::string errorCode = "error") {
        DbResult r;
        r.ok = false;
        r.error = std::move(message);
        r.code = std::move(errorCode);
        return r;
    }
};

}  // namespace vyr
