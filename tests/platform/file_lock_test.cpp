#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_lock.h"
#include "platform/os_random.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<UniqueFd> lock_in(const fs::path& folder, const std::string& name) {
    auto held = open_locked_folder(folder);
    if (!held) return std::nullopt;
    return open_locked_file(held->folder, name);
}

TEST(FileLock, OneHolderAtATimeContentKeptNeverInherited) {
    const fs::path folder = fs::temp_directory_path() / ("velmo-lock-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path path = folder / "desktop-instance.lock";
    std::ofstream(path, std::ios::binary) << "content of an earlier run";
    ::chmod(path.c_str(), 0644);

    {
        auto held_folder = open_locked_folder(folder);
        ASSERT_TRUE(held_folder.has_value());
        EXPECT_TRUE(held_folder->locked);
        EXPECT_TRUE(::fcntl(held_folder->folder.get(), F_GETFD) & FD_CLOEXEC);
        auto held = open_locked_file(held_folder->folder, "desktop-instance.lock");
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(::fcntl(held->get(), F_GETFL) & O_ACCMODE, O_RDWR);
        // Another open of the folder or of the file cannot take it while it
        // is held, also after the file was removed or replaced.
        EXPECT_FALSE(open_locked_folder(folder).has_value());
        EXPECT_FALSE(open_locked_file(held_folder->folder, "desktop-instance.lock").has_value());
        EXPECT_EQ(read_all(path), "content of an earlier run");
        fs::remove(path);
        EXPECT_FALSE(open_locked_folder(folder).has_value());
        std::ofstream(folder / "other", std::ios::binary) << "another file";
        fs::rename(folder / "other", path);
        EXPECT_FALSE(open_locked_folder(folder).has_value());
    }
    // Released with its descriptors; the file at the name is opened as found.
    EXPECT_TRUE(lock_in(folder, "desktop-instance.lock").has_value());
    EXPECT_EQ(read_all(path), "another file");

    ASSERT_TRUE(lock_in(folder, "fresh.lock").has_value());
    struct stat info {};
    ASSERT_EQ(::stat((folder / "fresh.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(open_locked_folder(folder / "missing").has_value());
    EXPECT_FALSE(lock_in(folder, "missing/x.lock").has_value());
    fs::remove_all(folder);
}

// A folder or file replaced between its open and its lock is not taken: the
// lock would be held on something nobody else can find any more, while a
// later opener locks what now stands at the name.
TEST(FileLock, WhatWasReplacedBeforeItsLockIsNotTaken) {
    static fs::path folder;
    folder = fs::temp_directory_path() / ("velmo-lock-race-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "runtime");
    struct Case {
        const char* what;
        LockOpenedHook swap;
    };
    const Case cases[] = {
        {"the folder",
         [](int folder_fd, const char* name) {
             if (folder_fd != AT_FDCWD) return;
             fs::rename(name, folder / "runtime.old");
             fs::create_directory(name);
         }},
        {"the file",
         [](int folder_fd, const char* name) {
             if (folder_fd == AT_FDCWD) return;
             ASSERT_EQ(::unlinkat(folder_fd, name, 0), 0);
             UniqueFd fresh(::openat(folder_fd, name, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
             ASSERT_TRUE(fresh.valid());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder / "runtime.old");
        set_lock_opened_hook(c.swap);
        EXPECT_FALSE(lock_in(folder / "runtime", "desktop-instance.lock").has_value());
        set_lock_opened_hook(nullptr);
        // Nothing was left held: what stands at the names now can be locked.
        EXPECT_TRUE(lock_in(folder / "runtime", "desktop-instance.lock").has_value());
    }
    fs::remove_all(folder);
}

// The name belongs to the path's text: nothing on disk holds it, so no
// change to the folders can release it; only closing its socket does.
TEST(FileLock, TheNameOfAPathIsHeldOnceWhileItsSocketIsOpen) {
    const fs::path folder = fs::temp_directory_path() / ("velmo-name-" + std::to_string(::getpid()));
    const fs::path path = folder / "runtime" / "desktop-instance.lock";
    auto held = hold_name_of_path(path);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->held);
    EXPECT_TRUE(::fcntl(held->socket.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fs::exists(folder)) << "nothing is made on disk";
    // Held by this user already, also where the path is spelt otherwise.
    EXPECT_FALSE(hold_name_of_path(path).has_value());
    EXPECT_FALSE(hold_name_of_path(folder / "runtime" / "." / "desktop-instance.lock").has_value());
    EXPECT_FALSE(hold_name_of_path(folder / "x" / ".." / "runtime//desktop-instance.lock").has_value());
    // Another path has a name of its own.
    auto other = hold_name_of_path(folder / "runtime" / "other.lock");
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->held);
    held.reset();
    auto again = hold_name_of_path(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->held);
}

TEST(OsRandom, FillsLargeAndEmptyBuffersWithFreshBytes) {
    std::vector<std::uint8_t> a(1 << 20), b(1 << 20);
    ASSERT_TRUE(fill_os_random(a));
    ASSERT_TRUE(fill_os_random(b));
    EXPECT_NE(a, b);
    // Every byte value turns up in a mebibyte of random bytes.
    std::vector<bool> seen(256);
    for (auto byte : a) seen[byte] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
    EXPECT_TRUE(fill_os_random({}));
}

}  // namespace
}  // namespace velmo::platform
