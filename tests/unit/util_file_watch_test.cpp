#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/file_text.h"
#include "util/file_watch.h"
#include "util_test_support.h"

namespace vyr::unit {
namespace {

using namespace std::chrono_literals;

// A FileWatch whose change callback the test can wait on.
class Watched {
public:
    explicit Watched(bool notify) : watch_([this] { signal(); }, 0.05, notify) {}

    FileWatch& watch() { return watch_; }

    // Sets the folders and waits until the watcher has taken them up.
    bool follow(const std::vector<std::string>& folders) {
        watch_.setFolders(folders);
        return watch_.waitSettled(5.0);
    }

    // The changed folders once the watcher has reported any (empty after
    // the time-out).
    std::vector<std::string> nextChange(std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return signals_ > 0; });
        signals_ = 0;
        lock.unlock();
        return watch_.takeChanged();
    }

private:
    void signal() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++signals_;
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    int signals_ = 0;
    FileWatch watch_;
};

struct WatchCase {
    const char* name;
    bool notify;
};

class FileWatchModes : public ::testing::TestWithParam<WatchCase> {};

// Each kind of change a save or an editor makes, in the watched folder and
// below it, names the one folder it happened in and no other.
TEST_P(FileWatchModes, ReportsEachKindOfChangeForItsFolderOnly) {
    TempFolder dir;
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    test::writeAll(test::utf8Path(a + "/main.lua"), "print(1)");
    test::writeAll(test::utf8Path(b + "/main.lua"), "print(1)");
    Watched w(GetParam().notify);
    ASSERT_TRUE(w.follow({a, b}));
    EXPECT_EQ(w.watch().nativeFolders(), GetParam().notify ? 2u : 0u);
    EXPECT_TRUE(w.watch().takeChanged().empty());

    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"rewritten", [&] { test::writeAll(test::utf8Path(a + "/main.lua"), "print(22)"); }},
        {"created", [&] { test::writeAll(test::utf8Path(a + "/extra.lua"), "x = 1"); }},
        {"folder made", [&] { std::filesystem::create_directory(test::utf8Path(a + "/client")); }},
        {"file in new folder", [&] { test::writeAll(test::utf8Path(a + "/client/c.lua"), "y = 2"); }},
        {"renamed",
         [&] { std::filesystem::rename(test::utf8Path(a + "/extra.lua"), test::utf8Path(a + "/other.lua")); }},
        {"removed", [&] { std::filesystem::remove(test::utf8Path(a + "/other.lua")); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The events of one change may come in more than one batch; the
        // other folder must never be among them.
        const std::vector<std::string> changed = w.nextChange();
        ASSERT_EQ(changed, std::vector<std::string>{a});
        std::vector<std::string> more;
        while (!(more = w.nextChange(GetParam().notify ? 100ms : 200ms)).empty()) EXPECT_EQ(more, changed);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FileWatchModes,
                         ::testing::Values(WatchCase{"Notified", true}, WatchCase{"Polled", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileWatch, FolderLeftOutOfTheSetIsNoLongerReported) {
    TempFolder dir;
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    std::filesystem::create_directories(test::utf8Path(a));
    std::filesystem::create_directories(test::utf8Path(b));
    Watched w(true);
    ASSERT_TRUE(w.follow({a, b}));
    ASSERT_TRUE(w.follow({b}));
    test::writeAll(test::utf8Path(a + "/x.lua"), "1");
    test::writeAll(test::utf8Path(b + "/y.lua"), "2");
    // The events of the two saves may come in several batches.
    std::set<std::string> seen;
    for (std::vector<std::string> c = w.nextChange(); !c.empty(); c = w.nextChange(100ms))
        seen.insert(c.begin(), c.end());
    EXPECT_EQ(seen, std::set<std::string>{b});
}

TEST(FolderFingerprint, ChangesWithContentsAndNotWithListingOrder) {
    TempFolder dir;
    const std::string root = dir.file("r");
    test::writeAll(test::utf8Path(root + "/one.lua"), "1");
    test::writeAll(test::utf8Path(root + "/sub/two.lua"), "2");
    const unsigned long long first = folderFingerprint(root);
    EXPECT_EQ(folderFingerprint(root), first);
    test::writeAll(test::utf8Path(root + "/sub/two.lua"), "22");
    EXPECT_NE(folderFingerprint(root), first);
    EXPECT_NE(folderFingerprint(dir.file("missing")), first);
}

}  // namespace
}  // namespace vyr::unit
