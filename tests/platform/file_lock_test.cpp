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

TEST(FileLock, OneHolderAtATimeContentKeptNeverInherited) {
    const fs::path folder = fs::temp_directory_path() / ("velmo-lock-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path path = folder / "desktop-instance.lock";
    std::ofstream(path, std::ios::binary) << "content of an earlier run";
    ::chmod(path.c_str(), 0644);

    {
        auto held = open_locked_file(path);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(::fcntl(held->get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(::fcntl(held->get(), F_GETFL) & O_ACCMODE, O_RDWR);
        // Another open of the same file cannot take it while it is held.
        EXPECT_FALSE(open_locked_file(path).has_value());
        EXPECT_EQ(read_all(path), "content of an earlier run");
    }
    // Released with its descriptor.
    EXPECT_TRUE(open_locked_file(path).has_value());

    const fs::path fresh = folder / "fresh.lock";
    ASSERT_TRUE(open_locked_file(fresh).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(open_locked_file(folder / "missing" / "x.lock").has_value());
    fs::remove_all(folder);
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
