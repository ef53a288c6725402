// The folders of one-shot runs: their locks, the sweep of leftovers, and a
// file system that refuses folder locks.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sidecar/sidecar_folders.h"

namespace velmo::sidecar {
namespace {

namespace fs = std::filesystem;

int real_flock(int fd, int operation) { return ::flock(fd, operation) == 0 ? 0 : errno; }

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> run_folders(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    return sorted(std::move(names));
}

class RunFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = fs::temp_directory_path() /
                   ("velmo-run-folders-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch_);
        root_ = scratch_ / "codex-sidecar";
    }
    void TearDown() override {
        set_folder_lock_call(nullptr);
        set_run_folder_made_hook(nullptr);
        fs::remove_all(scratch_);
    }

    // The folder a run killed mid-way leaves: made like a run's, held by
    // nobody.
    std::string leave_killed_run() {
        auto killed = RunFolder::start(root_, "run-");
        EXPECT_TRUE(killed.has_value());
        const std::string name = killed->path().filename().string();
        return name;  // the object and its lock go; the folder stays
    }

    fs::path scratch_;
    fs::path root_;
};

// What the injected lock call refuses: the root's lock, the run folders'
// locks, or both, with the errno given.
struct Refusal {
    int root = 0;
    int runs = 0;
} g_refusal;

int refusing_flock(int fd, int operation) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code error;
    const std::string name = fs::read_symlink(link, error).filename().string();
    const int refusal = name == "codex-sidecar" ? g_refusal.root : g_refusal.runs;
    return refusal ? refusal : real_flock(fd, operation);
}

// Where the file system takes no folder locks at all, the run goes on
// without them, and so does the next run on that file system; neither can
// tell a leftover from a live folder, so both leave every folder in place.
// Any other refusal may pass while the run lives, and the next run's sweep
// would then take the lock of the live run's folder: such a run fails
// cleanly and leaves nothing behind.
TEST_F(RunFolderTest, ARefusedFolderLockStopsTheRunUnlessLocksAreUnsupported) {
    const struct {
        const char* name;
        Refusal refusal;
        bool goes_on;
    } cases[] = {
        {"every lock unsupported", {EOPNOTSUPP, EOPNOTSUPP}, true},
        {"every lock unsupported, no such call", {ENOSYS, ENOSYS}, true},
        {"root lock unsupported", {EOPNOTSUPP, 0}, true},
        {"run folder locks unsupported", {0, EOPNOTSUPP}, true},
        {"root out of lock records", {ENOLCK, 0}, false},
        {"run folder out of lock records", {0, ENOLCK}, false},
        {"every lock out of lock records", {ENOLCK, ENOLCK}, false},
        {"root unsupported, run folder out of lock records", {EOPNOTSUPP, ENOLCK}, false},
        {"root out of lock records, run folder unsupported", {ENOLCK, EOPNOTSUPP}, false},
        {"every lock refused, invalid", {EINVAL, EINVAL}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        const std::string leftover = leave_killed_run();
        g_refusal = c.refusal;
        set_folder_lock_call(refusing_flock);
        for (const char* prefix : {"run-", "capability-"}) {
            auto folder = RunFolder::start(root_, prefix);
            if (!c.goes_on) {
                ASSERT_FALSE(folder.has_value()) << prefix;
                EXPECT_EQ(folder.error(), "connector_codex_home_unavailable");
                EXPECT_EQ(run_folders(root_), std::vector<std::string>{leftover});
                continue;
            }
            ASSERT_TRUE(folder.has_value()) << prefix << ": " << folder.error().text();
            struct stat info {};
            ASSERT_EQ(::lstat(folder->path().c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(folder->path().parent_path(), root_);
            EXPECT_TRUE(folder->path().filename().string().starts_with(prefix));
            // A second run on the same file system leaves the live folder.
            auto second = RunFolder::start(root_, prefix);
            ASSERT_TRUE(second.has_value()) << prefix << ": " << second.error().text();
            EXPECT_EQ(run_folders(root_), sorted({folder->path().filename().string(),
                                                  second->path().filename().string(), leftover}));
            ASSERT_TRUE(second->remove());
            ASSERT_TRUE(folder->remove());
            EXPECT_FALSE(fs::exists(folder->path()));
        }
        // Once locks are taken again (a refusal that passed: the sweep's own
        // lock is granted), the next run sweeps the leftover, and finds no
        // live folder of a run that was refused.
        set_folder_lock_call(nullptr);
        auto next = RunFolder::start(root_, "run-");
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(run_folders(root_), std::vector<std::string>{next->path().filename().string()});
    }
}

// A new folder held by another open of it (a sweep that took it for a
// leftover and is about to remove it) fails the run, and the folder goes.
TEST_F(RunFolderTest, ANewFolderHeldElsewhereFailsTheRun) {
    g_refusal = {0, EWOULDBLOCK};
    set_folder_lock_call(refusing_flock);
    auto folder = RunFolder::start(root_, "run-");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "connector_codex_home_unavailable");
    EXPECT_EQ(run_folders(root_), std::vector<std::string>{});
}

// A second run starts its sweep while the first has made its folder and not
// yet locked it. The root's lock, held by the first from before its sweep
// until its folder is locked, makes the second wait, so its sweep finds the
// first's folder held and leaves it.
struct SweepInWindow {
    std::mutex mutex;
    std::condition_variable changed;
    fs::path root;
    int made = 0;
    bool window_open = false;
    bool second_waits_for_root = false;
    bool second_done = false;
    std::optional<Result<RunFolder>> second;
    std::thread thread;
} g_window;

int watching_flock(int fd, int operation) {
    if (operation == LOCK_EX) {  // the root's lock; only that one is waited for
        std::lock_guard lock(g_window.mutex);
        if (g_window.window_open) {
            g_window.second_waits_for_root = true;
            g_window.changed.notify_all();
        }
    }
    return real_flock(fd, operation);
}

void start_second_run_in_window(const fs::path&) {
    std::unique_lock lock(g_window.mutex);
    if (g_window.made++ != 0) return;  // the second run's own folder
    g_window.window_open = true;
    g_window.thread = std::thread([] {
        auto second = RunFolder::start(g_window.root, "run-");
        std::lock_guard lock(g_window.mutex);
        g_window.second = std::move(second);
        g_window.second_done = true;
        g_window.changed.notify_all();
    });
    // Until the second run waits for the root's lock, or has swept, made and
    // locked its own folder without waiting.
    const bool seen = g_window.changed.wait_for(lock, std::chrono::seconds(60), [] {
        return g_window.second_waits_for_root || g_window.second_done;
    });
    EXPECT_TRUE(seen) << "the second run neither waited nor ended";
    g_window.window_open = false;
}

TEST_F(RunFolderTest, ASweepWaitsWhileANewFolderIsNotYetLocked) {
    g_window.root = root_;
    set_folder_lock_call(watching_flock);
    set_run_folder_made_hook(start_second_run_in_window);
    auto first = RunFolder::start(root_, "run-");
    g_window.thread.join();
    EXPECT_TRUE(g_window.second_waits_for_root);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    EXPECT_TRUE(fs::is_directory(first->path())) << "the first run's folder was swept before its run held it";
    ASSERT_TRUE(g_window.second.has_value() && g_window.second->has_value());
    const RunFolder& second = **g_window.second;
    EXPECT_NE(second.path(), first->path());
    EXPECT_EQ(run_folders(root_), sorted({first->path().filename().string(), second.path().filename().string()}));
    g_window.second.reset();
}

}  // namespace
}  // namespace velmo::sidecar
