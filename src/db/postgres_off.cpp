// Builds without libpq (the Windows build): a `postgresql://` database
// setting gives every statement an error that says why.
#include "db/backend.h"
#include "db/errors.h"
#include "db/texts.h"

namespace vyr {

namespace {

// this build has no PostgreSQL support; use a SQLite file
constexpr const char* kNoPostgres =
    "эта сборка сервера без поддержки PostgreSQL; укажите в database файл SQLite";

class NoPostgresBackend final : public DbBackend {
public:
    bool connected() const override { return false; }
    bool connect(std::string& error) override {
        error = kNoPostgres;
        return false;
    }
    DbResult run(const std::string&, const std::vector<DbValue>&) override {
        return DbResult::failure(kNoPostgres, dbcode::kConnection);
    }
    DbResult begin() override { return DbResult::failure(kNoPostgres, dbcode::kConnection); }
    DbResult commit() override { return DbResult::failure(kNoPostgres, dbcode::kConnection); }
    DbResult rollback() override { return {}; }
    std::string describe() const override { return "PostgreSQL"; }
};

}  // namespace

std::unique_ptr<DbBackend> makePostgresBackend(const std::string&) {
    return std::make_unique<NoPostgresBackend>();
}

bool postgresBuiltIn() { return false; }

}  // namespace vyr
