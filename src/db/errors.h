#pragma once
// Portable error codes: each engine's own codes (SQLite's extended result
// codes, PostgreSQL's SQLSTATE) come down to one short name, so that a script
// can tell "already exists" from "table missing" without knowing which
// database the operator chose.
#include <string>

namespace vyr {

// The names scripts compare against (DB error values carry one as `code`).
namespace dbcode {
inline constexpr const char* kUnique = "unique_violation";
inline constexpr const char* kNotNull = "not_null_violation";
inline constexpr const char* kForeignKey = "foreign_key_violation";
inline constexpr const char* kCheck = "check_violation";
inline constexpr const char* kSyntax = "syntax_error";
inline constexpr const char* kUndefinedTable = "undefined_table";
inline constexpr const char* kUndefinedColumn = "undefined_column";
inline constexpr const char* kDuplicateTable = "duplicate_table";
inline constexpr const char* kOutOfRange = "out_of_range";
inline constexpr const char* kInvalidText = "invalid_text";
inline constexpr const char* kParameters = "invalid_parameters";
inline constexpr const char* kConnection = "connection";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kTransaction = "transaction";
inline constexpr const char* kOther = "error";
}  // namespace dbcode

// The code for a SQLite failure: its extended result code and, for the plain
// SQLITE_ERROR that covers both syntax and missing tables, its message.
const char* sqliteErrorCode(int extendedCode, const std::string& message);
// The code for a PostgreSQL SQLSTATE (five characters; empty when the
// connection itself failed).
const char* postgresErrorCode(const std::string& sqlstate);
// The readable message of an engine failure: what the code means, in the
// server's words, then the engine's own text.
std::string engineErrorMessage(const char* code, const std::string& engineText);

}  // namespace vyr
