#include "common/atomic_file.h"
#include "common/file_read.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/sysmacros.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/velmo-file-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    fs::path dir_;
};

TEST_F(FileTest, WritesThroughTheTemporaryNameAndReplacesTheOldFile) {
    const fs::path target = dir_ / "journey-receipt.json";
    EXPECT_EQ(atomic_temporary_path(target), dir_ / "journey-receipt.json.tmp");

    ASSERT_TRUE(write_file_atomically(target, "first"));
    EXPECT_EQ(content(target), "first");
    // A stale, longer temporary file from an earlier failure is truncated.
    put(dir_ / "journey-receipt.json.tmp", "a much longer stale temporary text");
    ASSERT_TRUE(write_file_atomically(target, "second"));
    EXPECT_EQ(content(target), "second");
    EXPECT_FALSE(fs::exists(dir_ / "journey-receipt.json.tmp"));
    ASSERT_TRUE(write_file_atomically(target, ""));
    EXPECT_EQ(content(target), "");

    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777 & ~0600, 0u);
}

TEST_F(FileTest, ARenameFailureLeavesTheTemporaryFileUnderItsName) {
    // The final name is a folder that is not empty, so the rename fails after
    // the temporary file was written in full.
    const fs::path target = dir_ / "receipt.json";
    fs::create_directory(target);
    put(target / "inside", "x");
    auto result = write_file_atomically(target, "new text");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, FileWriteStep::rename);
    EXPECT_EQ(content(dir_ / "receipt.json.tmp"), "new text");
    EXPECT_EQ(content(target / "inside"), "x");
}

TEST_F(FileTest, FailuresBeforeTheRenameLeaveTheOldFileIntact) {
    const fs::path target = dir_ / "alarm.json";
    put(target, "old text");

    // The temporary name is taken by a folder.
    fs::create_directory(dir_ / "alarm.json.tmp");
    auto blocked = write_file_atomically(target, "new text");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().step, FileWriteStep::open_temporary);
    EXPECT_EQ(content(target), "old text");
    fs::remove(dir_ / "alarm.json.tmp");

    // The temporary name is a link to another file: it is not followed.
    put(dir_ / "elsewhere", "untouched");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "alarm.json.tmp");
    auto linked = write_file_atomically(target, "new text");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().step, FileWriteStep::open_temporary);
    EXPECT_EQ(content(dir_ / "elsewhere"), "untouched");
    EXPECT_EQ(content(target), "old text");
    fs::remove(dir_ / "alarm.json.tmp");

    // The write itself fails (file size limit): run it in a child so that the
    // limit does not touch the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = write_file_atomically(target, "new text longer than four bytes");
        ::_exit(!result && result.error().step == FileWriteStep::write ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(content(target), "old text");
    EXPECT_EQ(content(dir_ / "alarm.json.tmp"), "new ");

    // A missing folder.
    auto missing = write_file_atomically(dir_ / "no-such-folder" / "x.json", "text");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, FileWriteStep::open_temporary);
    EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
}

// Records the steps of each write in their order, and fails the one chosen.
struct StepFaults {
    static inline std::vector<FileWriteStep> seen;
    static inline std::optional<FileWriteStep> failing;
    explicit StepFaults(std::optional<FileWriteStep> step = std::nullopt) {
        seen.clear();
        failing = step;
        set_atomic_write_fault(&observe);
    }
    ~StepFaults() { set_atomic_write_fault(nullptr); }
    static std::error_code observe(FileWriteStep step, const fs::path&) {
        seen.push_back(step);
        return step == failing ? std::make_error_code(std::errc::io_error) : std::error_code();
    }
};

TEST_F(FileTest, TheDataAreFlushedBeforeTheNameIsPublished) {
    const fs::path target = dir_ / "receipt.json";
    {
        StepFaults steps;
        ASSERT_TRUE(write_file_atomically(target, "first"));
        EXPECT_EQ(steps.seen, (std::vector<FileWriteStep>{FileWriteStep::open_temporary, FileWriteStep::write,
                                                          FileWriteStep::flush, FileWriteStep::rename,
                                                          FileWriteStep::flush_folder}));
    }
    // A failed flush of the data stops the write before the rename: the old
    // text stays published, the new one waits under the temporary name.
    StepFaults failing_flush(FileWriteStep::flush);
    const auto result = write_file_atomically(target, "second");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, FileWriteStep::flush);
    EXPECT_EQ(content(target), "first");
    EXPECT_EQ(content(dir_ / "receipt.json.tmp"), "second");
}

// Stands in for fsync: records what each flush of a write reached (the file
// behind the descriptor, its content at that moment, and which files the
// final and temporary names led to then), then flushes it, or refuses.
struct FlushRecorder {
    struct Flush {
        ino_t inode = 0;
        bool folder = false;
        std::string content;
        ino_t at_final_name = 0;      // 0: nothing there
        ino_t at_temporary_name = 0;  // 0: nothing there
    };
    static inline std::vector<Flush> seen;
    static inline fs::path final_path;
    static inline bool refuse = false;
    explicit FlushRecorder(const fs::path& target, bool refusing = false) {
        seen.clear();
        final_path = target;
        refuse = refusing;
        set_atomic_write_flush(&flush);
    }
    ~FlushRecorder() { set_atomic_write_flush(nullptr); }
    static ino_t inode_at(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }
    static int flush(int fd) {
        Flush flush;
        struct stat info {};
        if (::fstat(fd, &info) != 0) return -1;
        flush.inode = info.st_ino;
        flush.folder = S_ISDIR(info.st_mode);
        if (!flush.folder) {
            // The descriptor is open for writing only: read the same file
            // through a new opening of it.
            std::ifstream in("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
            flush.content.assign(std::istreambuf_iterator<char>(in), {});
        }
        flush.at_final_name = inode_at(final_path);
        flush.at_temporary_name = inode_at(atomic_temporary_path(final_path));
        seen.push_back(flush);
        if (refuse) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    }
};

TEST_F(FileTest, TheTemporaryFileItselfIsFlushedWithAllItsDataBeforeItIsPublished) {
    const fs::path target = dir_ / "receipt.json";
    put(target, "old text");
    {
        FlushRecorder flushes(target);
        ASSERT_TRUE(write_file_atomically(target, "new text"));
        ASSERT_EQ(flushes.seen.size(), 2u) << "the file's flush and the folder's";
        const auto& file = flushes.seen[0];
        EXPECT_FALSE(file.folder);
        // The file flushed is the one published, flushed whole while it was
        // still only under the temporary name.
        EXPECT_EQ(file.inode, FlushRecorder::inode_at(target));
        EXPECT_EQ(file.content, "new text");
        EXPECT_EQ(file.at_temporary_name, file.inode);
        EXPECT_NE(file.at_final_name, file.inode);
        const auto& folder = flushes.seen[1];
        EXPECT_TRUE(folder.folder);
        EXPECT_EQ(folder.inode, FlushRecorder::inode_at(dir_));
        EXPECT_EQ(folder.at_final_name, file.inode) << "the folder is flushed after the rename";
    }
    // A flush the system refuses stops the write before the rename.
    FlushRecorder refusing(target, true);
    const auto result = write_file_atomically(target, "newer text");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, FileWriteStep::flush);
    EXPECT_EQ(result.error().error, std::errc::io_error);
    ASSERT_EQ(refusing.seen.size(), 1u);
    EXPECT_EQ(refusing.seen[0].content, "newer text");
    EXPECT_EQ(content(target), "new text");
}

TEST_F(FileTest, AFailedFolderFlushAfterTheRenameDoesNotFailThePublishedFile) {
    const fs::path target = dir_ / "receipt.json";
    put(target, "old text");
    StepFaults failing_folder_flush(FileWriteStep::flush_folder);
    ASSERT_TRUE(write_file_atomically(target, "new text"));
    EXPECT_EQ(content(target), "new text");
    EXPECT_FALSE(fs::exists(dir_ / "receipt.json.tmp"));
}

TEST_F(FileTest, ANamedPipeAtTheTemporaryNameIsRefusedWithoutWaiting) {
    const fs::path target = dir_ / "journey-receipt.json";
    put(target, "old text");
    const fs::path pipe = dir_ / "journey-receipt.json.tmp";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Without a reader the opening would wait for one; with a reader it
    // succeeds, and the text would go into the pipe.
    for (const bool with_reader : {false, true}) {
        SCOPED_TRACE(with_reader ? "with a reader" : "without a reader");
        int reader = with_reader ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        auto write = std::async(std::launch::async, [&] { return write_file_atomically(target, "new text"); });
        const bool waited = write.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
        // A waiting write is let go, so that the test ends.
        if (waited && reader < 0) reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
        const auto result = write.get();
        if (reader >= 0) ::close(reader);
        EXPECT_FALSE(waited) << "the write waited on the pipe";
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().step, FileWriteStep::open_temporary);
        EXPECT_EQ(content(target), "old text");
    }
}

TEST_F(FileTest, ADeviceAtTheTemporaryNameIsRefused) {
    const fs::path target = dir_ / "journey-failure.json";
    put(target, "old text");
    // The null device's numbers: writing to it would take the text and lose it.
    if (::mknod((dir_ / "journey-failure.json.tmp").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "no device can be made here";
    const auto result = write_file_atomically(target, "new text");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, FileWriteStep::open_temporary);
    EXPECT_EQ(content(target), "old text");
}

TEST_F(FileTest, CappedReadTakesRegularFilesUpToTheCap) {
    const fs::path file = dir_ / "data.json";
    put(file, std::string(100, 'x'));
    auto exact = read_file_capped(file, 100);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, std::string(100, 'x'));
    auto over = read_file_capped(file, 99);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, FileReadErrorKind::too_large);

    put(dir_ / "empty", "");
    auto empty = read_file_capped(dir_ / "empty", 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    fs::create_symlink(file, dir_ / "link");
    EXPECT_TRUE(read_file_capped(dir_ / "link", 100));
    auto refused_link = read_file_capped(dir_ / "link", 100, FileLinks::refuse);
    ASSERT_FALSE(refused_link);
    EXPECT_EQ(refused_link.error().kind, FileReadErrorKind::not_a_file);

    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    const std::pair<fs::path, FileReadErrorKind> refused[] = {
        {dir_ / "missing", FileReadErrorKind::not_found},
        {dir_ / "missing" / "deeper", FileReadErrorKind::not_found},
        {dir_, FileReadErrorKind::not_a_file},
        {dir_ / "pipe", FileReadErrorKind::not_a_file},  // refused at once, not waited on
        {"/dev/zero", FileReadErrorKind::not_a_file},
    };
    for (const auto& [path, kind] : refused) {
        auto result = read_file_capped(path, 1 << 20);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().kind, kind) << path;
    }
}

}  // namespace
}  // namespace velmo
