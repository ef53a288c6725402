// Exports into <Documents>/VELMO/: the argument rules in their order, the
// names with an injected clock, the bytes as received, and the folder cases.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/exports.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

SystemTime at_ms(std::int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }
const SystemClock kClock = [] { return at_ms(1'700'000'000'123) + std::chrono::microseconds(999); };

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string code_of(const Result<std::string>& result) { return result ? "ok" : result.error().text(); }

class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("velmo-exports-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_ / "Documents");
        fs::create_directories(home_ / "config");
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(home_);
    }
    fs::path velmo() const { return home_ / "Documents" / "VELMO"; }

    fs::path home_;
};

TEST_F(Exports, ArgumentRulesInTheirOrder) {
    const std::string content = "{}";
    const std::string max_content(kExportContentMaxBytes, 'c');
    const std::string id64(64, 'a');
    const struct {
        const char* name;
        std::string case_id;
        std::string content;
        const char* code;
    } memorandum[] = {
        {"letters digits dash", "abc-XYZ-019", content, "ok"},
        {"64 bytes", id64, content, "ok"},
        {"65 bytes", id64 + "a", content, "export_invalid"},
        {"empty", "", content, "export_invalid"},
        {"underscore", "a_b", content, "export_invalid"},
        {"dot", "a.b", content, "export_invalid"},
        {"dots and slash", "../x", content, "export_invalid"},
        {"backslash", "a\\b", content, "export_invalid"},
        {"space", "a b", content, "export_invalid"},
        {"non-ASCII letter", "caf\xc3\xa9", content, "export_invalid"},
        {"NUL", std::string("a\0b", 3), content, "export_invalid"},
        {"largest content", "big", max_content, "ok"},
        {"content one byte over", "big", max_content + "c", "export_invalid"},
        {"empty content", "abc", "", "export_invalid"},
    };
    for (const auto& c : memorandum) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of(export_memorandum_at(c.case_id, c.content, kClock)), c.code);
    }

    const struct {
        const char* name;
        std::string case_id;
        std::uint32_t revision;
        std::string format;
        std::string content;
        const char* code;
    } memo[] = {
        {"json", "abc-123", 1, "json", content, "ok"},
        {"html, largest revision", "abc-123", 1'000'000, "html", content, "ok"},
        {"revision 0", "abc-123", 0, "json", content, "export_invalid"},
        {"revision 1,000,001", "abc-123", 1'000'001, "json", content, "export_invalid"},
        {"format JSON", "abc-123", 1, "JSON", content, "export_invalid"},
        {"format htm", "abc-123", 1, "htm", content, "export_invalid"},
        {"bad case id", "a/b", 1, "json", content, "export_invalid"},
    };
    for (const auto& c : memo) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of(export_professional_memo_at(c.case_id, c.revision, c.format, c.content, kClock)), c.code);
    }
    // Nothing but the passing exports was written.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(velmo())) {
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 5u);  // abc-XYZ-019, 64 a's, big, and the two memos
}

TEST_F(Exports, ArgumentChecksComeBeforeAnyFolderIsTouched) {
    // With no Documents folder at all an invalid argument is still "export_invalid".
    fs::remove_all(home_ / "Documents");
    EXPECT_EQ(code_of(export_professional_memo_at("a b", 0, "JSON", "", kClock)), "export_invalid");
    EXPECT_EQ(code_of(export_memorandum_at("abc", "", kClock)), "export_invalid");
    EXPECT_FALSE(fs::exists(home_ / "Documents"));
}

TEST_F(Exports, NamesTimeAndBytes) {
    // Bytes as received: no BOM added, line ends kept, invalid UTF-8 kept.
    const std::string content = "{\r\n \"a\": \"\xff\xfe\"\n}\r\n";
    const auto memorandum = export_memorandum_at("abc-123", content, kClock);
    ASSERT_TRUE(memorandum.has_value()) << memorandum.error().text();
    EXPECT_EQ(*memorandum, (velmo() / "VELMO-abc-123-1700000000123.json").string());
    EXPECT_EQ(read_file(*memorandum), content);

    const auto memo = export_professional_memo_at("abc-123", 7, "html", "<p>memo</p>", kClock);
    ASSERT_TRUE(memo.has_value());
    EXPECT_EQ(*memo, (velmo() / "VELMO-memo-abc-123-r7-1700000000123.html").string());
    EXPECT_EQ(read_file(*memo), "<p>memo</p>");

    // The same name in the same millisecond replaces the earlier export
    // whole; a leftover temporary file is truncated and reused.
    std::ofstream(velmo() / "VELMO-abc-123-1700000000123.json.tmp") << std::string(5000, 'x');
    ASSERT_TRUE(export_memorandum_at("abc-123", "second", kClock).has_value());
    EXPECT_EQ(read_file(*memorandum), "second");
    EXPECT_FALSE(fs::exists(velmo() / "VELMO-abc-123-1700000000123.json.tmp"));

    const SystemClock before_epoch = [] { return at_ms(-1); };
    EXPECT_EQ(code_of(export_memorandum_at("abc-123", "x", before_epoch)), "export_failed");
    const SystemClock epoch = [] { return at_ms(0); };
    EXPECT_EQ(export_memorandum_at("abc-123", "x", epoch).value_or(""), (velmo() / "VELMO-abc-123-0.json").string());
}

// A missing Documents folder is made, with its missing parents; every folder
// made here is the user's alone, and a folder that was there is left as it is.
TEST_F(Exports, MissingFoldersAreCreatedForTheUserAlone) {
    const auto mode_of = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? info.st_mode & 07777 : 0u;
    };
    fs::remove_all(home_ / "Documents");
    EXPECT_EQ(export_memorandum_at("a", "x", kClock).value_or(""),
              (home_ / "Documents" / "VELMO" / "VELMO-a-1700000000123.json").string());
    EXPECT_EQ(mode_of(home_ / "Documents"), 0700u);
    EXPECT_EQ(mode_of(home_ / "Documents" / "VELMO"), 0700u);

    // Documents named by user-dirs.dirs, two levels below an existing folder.
    fs::permissions(home_, fs::perms(0755));
    std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/files/papers/Docs\"\n";
    EXPECT_EQ(export_memorandum_at("b", "x", kClock).value_or(""),
              (home_ / "files" / "papers" / "Docs" / "VELMO" / "VELMO-b-1700000000123.json").string());
    for (const char* made : {"files", "files/papers", "files/papers/Docs", "files/papers/Docs/VELMO"})
        EXPECT_EQ(mode_of(home_ / made), 0700u) << made;
    EXPECT_EQ(mode_of(home_), 0755u);
}

TEST_F(Exports, FolderCases) {
    // Documents from user-dirs.dirs, VELMO created inside it.
    fs::create_directories(home_ / "Dokumente");
    std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    EXPECT_EQ(export_memorandum_at("a", "x", kClock).value_or(""),
              (home_ / "Dokumente" / "VELMO" / "VELMO-a-1700000000123.json").string());
    fs::remove(home_ / "config" / "user-dirs.dirs");

    // A file in the Documents folder's place.
    fs::remove_all(home_ / "Documents");
    std::ofstream(home_ / "Documents") << "a file";
    EXPECT_EQ(code_of(export_memorandum_at("a", "x", kClock)), "export_failed");
    fs::remove(home_ / "Documents");

    // VELMO as a file, or as a link to another folder.
    fs::create_directories(home_ / "Documents");
    std::ofstream(velmo()) << "a file";
    EXPECT_EQ(code_of(export_memorandum_at("a", "x", kClock)), "export_failed");
    fs::remove(velmo());
    fs::create_directories(home_ / "elsewhere");
    fs::create_directory_symlink(home_ / "elsewhere", velmo());
    EXPECT_EQ(code_of(export_memorandum_at("a", "x", kClock)), "export_failed");
    EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));
    fs::remove(velmo());

    // A folder under the final name stays as it is.
    fs::create_directories(velmo() / "VELMO-a-1700000000123.json" / "kept");
    EXPECT_EQ(code_of(export_memorandum_at("a", "x", kClock)), "export_failed");
    EXPECT_TRUE(fs::exists(velmo() / "VELMO-a-1700000000123.json" / "kept"));
}

}  // namespace
}  // namespace velmo
