#pragma once
// The ban list: IPv4 addresses kept out of the server, with an end time and
// a reason, held in a text file beside the configuration so that bans
// outlive a restart and the operator can edit them by hand. The identity a
// client brings is its IPv4 address only (nicknames are free for anyone),
// so that is what is banned. Main thread only.
#include <cstdint>
#include <string>
#include <vector>

namespace vyr {

struct Ban {
    uint32_t ip = 0;             // host byte order
    int64_t untilUnix = 0;       // end as Unix time in seconds; 0 = for ever
    std::string reason;          // one line of UTF-8
};

class BanList {
public:
    // Replaces what is held with the file's bans. A missing file is an empty
    // list (true). Lines that do not read as a ban are kept as they are and
    // written back on save, so a typo never loses an operator's line; each
    // is described in `problems` ("<path>:<line>: ...").
    bool load(const std::string& path, std::vector<std::string>& problems);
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

    std::string path;

private:
    std::vector<Ban> bans_;
    std::vector<std::string> unread_;  // lines kept verbatim
};

// Strict dotted decimal IPv4 ("127.0.0.5"): four numbers 0..255, nothing else.
bool parseIpv4(const std::string& text, uint32_t& ip);
std::string ipv4Text(uint32_t ip);
// Local "YYYY-MM-DD HH:MM" of a Unix time, for people.
std::string localDateTime(int64_t unixSeconds);

}  // namespace vyr
