#pragma once
// The rules that make both engines answer alike, applied by each backend to
// what its engine gave: result keys in lower case, `lastId` from a returned
// `id` column, and text parameters that are valid UTF-8 without zero bytes.
#include <optional>
#include <vector>

#include "db/value.h"

namespace vyr {

// Lower-cases the column names (PostgreSQL folds unquoted names, SQLite
// keeps them as written) and, for a statement that wrote, takes `lastId`
// from the `id` column of its last returned row when there is one.
void applyPortableRules(DbResult& result, bool wrote);

// The failure for a text parameter that neither engine would store as it
// is (a zero byte, or bytes that are not UTF-8); nothing when all are fine.
std::optional<DbResult> checkTextParameters(const std::vector<DbValue>& params);

}  // namespace vyr
