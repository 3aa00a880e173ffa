// One table per engine from its codes to the portable names. Only what a
// script can sensibly react to gets a name of its own; the rest is "error".
#include "db/errors.h"

#include <cstring>

namespace vyr {

namespace {

// SQLite's result codes, as its header numbers them; written out so that the
// mapping does not need the SQLite header (and stays one file for both).
constexpr int kSqliteError = 1;
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteInterrupt = 9;
constexpr int kSqliteCantOpen = 14;
constexpr int kSqliteConstraint = 19;
constexpr int kSqliteMismatch = 20;
constexpr int kSqliteRange = 25;
constexpr int kSqliteNotADb = 26;
constexpr int kConstraintCheck = kSqliteConstraint | (1 << 8);
constexpr int kConstraintForeignKey = kSqliteConstraint | (3 << 8);
constexpr int kConstraintNotNull = kSqliteConstraint | (5 << 8);
constexpr int kConstraintPrimaryKey = kSqliteConstraint | (6 << 8);
constexpr int kConstraintUnique = kSqliteConstraint | (8 << 8);
constexpr int kConstraintRowId = kSqliteConstraint | (10 << 8);

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

const char* sqliteErrorCode(int extendedCode, const std::string& message) {
    switch (extendedCode) {
    case kConstraintUnique:
    case kConstraintPrimaryKey:
    case kConstraintRowId: return dbcode::kUnique;
    case kConstraintNotNull: return dbcode::kNotNull;
    case kConstraintForeignKey: return dbcode::kForeignKey;
    case kConstraintCheck: return dbcode::kCheck;
    default: break;
    }
    switch (extendedCode & 0xFF) {
    case kSqliteBusy:
    case kSqliteLocked: return dbcode::kBusy;
    case kSqliteInterrupt: return dbcode::kTimeout;
    case kSqliteCantOpen:
    case kSqliteNotADb: return dbcode::kConnection;
    case kSqliteMismatch: return dbcode::kOutOfRange;
    case kSqliteRange: return dbcode::kParameters;
    case kSqliteError:
        // One code for every compile-time failure: the message tells them apart.
        if (contains(message, "no such table")) return dbcode::kUndefinedTable;
        if (contains(message, "no such column") || contains(message, "has no column named"))
            return dbcode::kUndefinedColumn;
        if (contains(message, "already exists")) return dbcode::kDuplicateTable;
        if (contains(message, "syntax error") || contains(message, "incomplete input") ||
            contains(message, "unrecognized token"))
            return dbcode::kSyntax;
        return dbcode::kOther;
    default: return dbcode::kOther;
    }
}

const char* postgresErrorCode(const std::string& sqlstate) {
    if (sqlstate.empty()) return dbcode::kConnection;
    static const struct {
        const char* state;
        const char* code;
    } kExact[] = {
        {"23505", dbcode::kUnique},          {"23502", dbcode::kNotNull},
        {"23503", dbcode::kForeignKey},      {"23514", dbcode::kCheck},
        {"42601", dbcode::kSyntax},          {"42P01", dbcode::kUndefinedTable},
        {"42703", dbcode::kUndefinedColumn}, {"42P07", dbcode::kDuplicateTable},
        {"22003", dbcode::kOutOfRange},      {"22021", dbcode::kInvalidText},
        {"22P05", dbcode::kInvalidText},     {"57014", dbcode::kTimeout},
        {"55P03", dbcode::kBusy},            {"40P01", dbcode::kBusy},
        {"40001", dbcode::kBusy},            {"25P02", dbcode::kTransaction},
        {"08P01", dbcode::kParameters},
    };
    for (const auto& e : kExact) {
        if (sqlstate == e.state) return e.code;
    }
    // Class 08: the connection; 57P: the server shutting down under us.
    if (sqlstate.rfind("08", 0) == 0 || sqlstate.rfind("57P", 0) == 0) return dbcode::kConnection;
    return dbcode::kOther;
}

std::string engineErrorMessage(const char* code, const std::string& engineText) {
    static const struct {
        const char* code;
        const char* text;
    } kTexts[] = {
        {dbcode::kUnique, "такая запись уже есть"},                 // already exists
        {dbcode::kNotNull, "пустое значение в обязательном поле"},  // NULL in a NOT NULL column
        {dbcode::kForeignKey, "нарушена ссылка на другую таблицу"}, // foreign key
        {dbcode::kCheck, "значение не прошло проверку CHECK"},      // check constraint
        {dbcode::kSyntax, "ошибка в тексте запроса"},               // syntax error
        {dbcode::kUndefinedTable, "таблицы нет"},                   // no such table
        {dbcode::kUndefinedColumn, "столбца нет"},                  // no such column
        {dbcode::kDuplicateTable, "таблица уже есть"},              // table already exists
        {dbcode::kOutOfRange, "значение не помещается в столбец"},  // value out of range
        {dbcode::kInvalidText, "недопустимый текст"},               // invalid text
        {dbcode::kParameters, "неверные параметры запроса"},        // bad parameters
        {dbcode::kConnection, "нет связи с базой данных"},          // connection
        {dbcode::kTimeout, "запрос прерван по времени"},            // timeout
        {dbcode::kBusy, "база данных занята"},                      // busy
        {dbcode::kTransaction, "транзакция прервана"},              // transaction aborted
    };
    for (const auto& e : kTexts) {
        if (std::strcmp(code, e.code) == 0) return std::string(e.text) + ": " + engineText;
    }
    // any other database error
    return "ошибка базы данных: " + engineText;
}

}  // namespace vyr
