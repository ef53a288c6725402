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

// A folder lock refused for any other reason than a holder (out of lock
// records, not supported by the file system) does not stop the run, as it
// does not stop the desktop's instance lock. The sweep cannot tell a
// leftover from a live folder then, so it leaves them all in place.
TEST_F(RunFolderTest, ARefusedFolderLockDoesNotStopTheRun) {
    const struct {
        const char* name;
        Refusal refusal;
    } cases[] = {
        {"root refused, out of lock records", {ENOLCK, 0}},
        {"run folders refused, out of lock records", {0, ENOLCK}},
        {"every lock refused, not supported", {EOPNOTSUPP, EOPNOTSUPP}},
        {"every lock refused, invalid", {EINVAL, EINVAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        const std::string leftover = leave_killed_run();
        g_refusal = c.refusal;
        set_folder_lock_call(refusing_flock);
        for (const char* prefix : {"run-", "capability-"}) {
            auto folder = RunFolder::start(root_, prefix);
            ASSERT_TRUE(folder.has_value()) << prefix << ": " << folder.error().text();
            struct stat info {};
            ASSERT_EQ(::lstat(folder->path().c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(folder->path().parent_path(), root_);
            EXPECT_TRUE(folder->path().filename().string().starts_with(prefix));
            EXPECT_EQ(run_folders(root_), sorted({folder->path().filename().string(), leftover}));
            ASSERT_TRUE(folder->remove());
            EXPECT_FALSE(fs::exists(folder->path()));
        }
        // Once locks are taken again, the next run sweeps the leftover.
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
