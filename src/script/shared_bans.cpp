/*
 * Adapts the ban list's store interface to a database table, widening addresses to signed 64-bit
 * keys when writing and narrowing them back when polling.
 */
#include "script/shared_bans.h"

#include <cstdint>
#include <vector>

#include "db/ban_table.h"

namespace vyr {

namespace {

class DatabaseBanStore final : public BanStore {
public:
    explicit DatabaseBanStore(const std::string& database) : table_(database) {}
    void put(const Ban& ban) override {
        table_.put(DbBanRow{static_cast<int64_t>(ban.ip), ban.untilUnix, ban.reason});
    }
    void erase(uint32_t ip) override { table_.erase(static_cast<int64_t>(ip)); }
    bool poll(std::vector<Ban>& bans) override {
        std::vector<DbBanRow> rows;
        // When nothing is taken the caller's list stays untouched; otherwise the rows replace it
        // whole, even with an empty list.
        if (!table_.take(rows)) return false;
        bans.clear();
        for (const DbBanRow& row : rows) {
            // Must precede the narrowing cast, which would wrap: 4294967296 would turn into
            // address 0.
            if (row.ip < 0 || row.ip > 0xFFFFFFFFLL) continue;
            bans.push_back(Ban{static_cast<uint32_t>(row.ip), row.untilUnix, row.reason});
        }
        return true;
    }

private:
    DbBanTable table_;
};

}  // namespace

std::unique_ptr<BanStore> makeDatabaseBanStore(const std::string& database) {
    return std::make_unique<DatabaseBanStore>(database);
}

}  // namespace vyr
