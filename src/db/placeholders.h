#pragma once
// Placeholders in SQL text: `?` (numbered in order) and `$1`, `$2`, ...
// (numbered by the script), counted for every backend and rewritten into the
// form each engine binds by position. A `?` or `$1` inside a quoted string, a
// quoted name, a comment or a dollar-quoted body is text, not a placeholder.
#include <string>

namespace vyr {

struct PlaceholderSql {
    std::string text;    // the statement in the engine's own form
    int count = 0;       // parameters it takes (the highest $n for numbered ones)
    bool mixed = false;  // `?` and `$n` in one statement: refused
};

// For PostgreSQL: each `?` becomes $1, $2, ...; `$n` stays.
PlaceholderSql numberPlaceholders(const std::string& sql);
// For SQLite: `$n` becomes ?n (SQLite would read `$1` as a name and number
// names in order of appearance); `?` stays. As a column's type in CREATE
// TABLE, the auto-numbered key types BIGSERIAL and SERIAL become INTEGER,
// which as the PRIMARY KEY is SQLite's own row number: one table definition
// serves both engines.
PlaceholderSql sqlitePlaceholders(const std::string& sql);

}  // namespace vyr
