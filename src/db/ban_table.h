#pragma once
// The server-owned table of bans several servers share (vyr_bans in the
// scripts' database): a thread of its own with a connection of its own
// applies the changes handed to it and reads the whole table back every few
// seconds, so a ban made on any server reaches every other one. Plain rows
// here; what a ban means is the server's business.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyr {

struct DbBanRow {
    int64_t ip = 0;         // the address as a number
    int64_t untilUnix = 0;  // 0: for ever
    std::string reason;

    bool operator==(const DbBanRow&) const = default;
};

class DbBanTable {
public:
    // `setting`: the `database` key. The first read starts at once.
    explicit DbBanTable(std::string setting, double refreshSeconds = 2.0);
    // Applies what is still queued (a ban just made is not lost), then joins.
    ~DbBanTable();
    DbBanTable(const DbBanTable&) = delete;
    DbBanTable& operator=(const DbBanTable&) = delete;

    void put(DbBanRow row);
    void erase(int64_t ip);
    // True, with the table in `rows`, when a read newer than the last one
    // taken and made after every change queued so far has arrived.
    bool take(std::vector<DbBanRow>& rows);

private:
    struct Change {
        bool erase = false;
        DbBanRow row;
    };
    void threadMain();

    const std::string setting_;
    const double refreshSeconds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Change> pending_;
    uint64_t queuedSeq_ = 0;   // changes queued so far
    std::vector<DbBanRow> read_;
    uint64_t readSeq_ = 0;     // changes applied before read_ was read
    bool fresh_ = false;       // read_ not taken yet
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vyr
