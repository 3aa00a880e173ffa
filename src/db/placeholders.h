#pragma once
// `?` placeholders in SQL text: counted for every backend, and rewritten as
// $1, $2, ... for PostgreSQL. A `?` inside a quoted string, a quoted name, a
// comment or a dollar-quoted body is text, not a placeholder.
#include <string>

namespace vyr {

struct PlaceholderSql {
    std::string text;  // the statement with $n in place of each `?`
    int count = 0;     // placeholders found
};

PlaceholderSql numberPlaceholders(const std::string& sql);

}  // namespace vyr
