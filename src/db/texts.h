#pragma once
// Texts the database layer hands to scripts and the log, shared by the
// backends so that both say the same thing.
#include <cstddef>
#include <string>

namespace vyr {

// only one statement per call
inline constexpr const char* kOneStatementOnly = "за один вызов выполняется только одна инструкция";
// empty statement
inline constexpr const char* kEmptyStatement = "пустой запрос";
// `?` and `$1` in one statement
inline constexpr const char* kMixedPlaceholders = "в одном запросе нельзя смешивать ? и $1";
// the database is not open
inline constexpr const char* kNotOpen = "база данных не открыта";

// no transaction is open
inline constexpr const char* kNoTransaction = "транзакция не открыта";
// the transaction was rolled back after an error inside it
inline constexpr const char* kTransactionAborted = "транзакция отменена из-за ошибки в ней";

// parameters expected: N, given: M
inline std::string wrongParameterCount(int expected, size_t given) {
    return "ожидалось параметров: " + std::to_string(expected) + ", передано: " + std::to_string(given);
}

}  // namespace vyr
