#pragma once
// The ban list: IPv4 addresses kept out of the server, with an end time and
// a reason, held in a text file beside the configuration so that bans
// outlive a restart and the operator can edit them by hand. The identity a
// client brings is its IPv4 address only (nicknames are free for anyone),
// so that is what is banned. Main thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vyr {

class BanStore;

struct Ban {
    uint32_t ip = 0;             // host byte order
    int64_t untilUnix = 0;       // end as Unix time in seconds; 0 = for ever
    std::string reason;          // one line of UTF-8
};

class BanList {
public:
    BanList();
    ~BanList();
    // From now on the bans live in `store`, shared with other servers: the
    // file is neither read nor written, changes go to the store, and
    // refresh() takes the store's list.
    void useStore(std::unique_ptr<BanStore> store);
    bool shared() const { return store_ != nullptr; }
    // Takes the store's list when a newer one has arrived; nothing without a store.
    void refresh();

    // Replaces what is held with the file's bans, in time linear in its size
    // (an address banned twice keeps its later line). A missing file is an
    // empty list (true). Lines that do not read as a ban are kept as they are
    // and written back on save, so a typo never loses an operator's line;
    // the first kShownProblems of them are described in `problems`
    // ("<path>:<line>: ..."), the rest in one line that counts them.
    bool load(const std::string& path, std::vector<std::string>& problems);
    static constexpr size_t kShownProblems = 5;
    // Writes every ban not yet expired to the path given to load (or set),
    // atomically: a reader sees the old file or the new one.
    bool save(int64_t nowUnix);

    // The ban covering `ip` at `nowUnix`, or null. Expired bans cover nothing.
    const Ban* find(uint32_t ip, int64_t nowUnix) const;
    // Bans `ip`, replacing an earlier ban of the same address.
    void add(uint32_t ip, int64_t untilUnix, const std::string& reason);
    // False when `ip` was not banned.
    bool remove(uint32_t ip);
    // The bans in force at `nowUnix`, in the order they were made.
    std::vector<Ban> active(int64_t nowUnix) const;
    // How many those are.
    size_t activeCount(int64_t nowUnix) const;

    std::string path;

private:
    void reindexFrom(size_t first);
    bool removeHere(uint32_t ip);

    std::unique_ptr<BanStore> store_;
    std::vector<Ban> bans_;                      // in the order they were made
    std::unordered_map<uint32_t, size_t> at_;    // address -> its place in bans_
    std::vector<std::string> unread_;  // lines kept verbatim
};

// Strict dotted decimal IPv4 ("127.0.0.5"): four numbers 0..255, nothing else.
bool parseIpv4(const std::string& text, uint32_t& ip);
std::string ipv4Text(uint32_t ip);
// Local "YYYY-MM-DD HH:MM" of a Unix time, for people.
std::string localDateTime(int64_t unixSeconds);

}  // namespace vyr
