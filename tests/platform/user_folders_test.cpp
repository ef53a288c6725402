/*
 * Checks how user folders are resolved from environment variables, the account's home and the
 * user-dirs file, and how private folders are created. A fixture saves HOME and the two XDG
 * variables, points HOME at a per-process scratch folder and clears the XDG ones before each test,
 * then puts every saved value back, so each expectation is computed against a known home. The
 * user-dirs text reader is also exercised directly on strings, apart from the environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/user_folders.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

// Sets the variables for one test and puts the old values back after it.
class FolderEnvironment : public ::testing::Test {
protected:
    // Saves each variable, including whether it was unset at all, before changing it; TearDown
    // relies on this to restore or unset it.
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // The process id in the name keeps test processes running at the same time from sharing
        // one scratch folder.
        scratch_ = fs::temp_directory_path() / ("velmo-folders-" + std::to_string(::getpid()));
        fs::create_directories(scratch_ / "home");
        ::setenv("HOME", (scratch_ / "home").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // A variable that was absent is unset again rather than set to an empty value, so the next
    // test sees the environment exactly as the run started.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
        }
        fs::remove_all(scratch_);
    }
    fs::path scratch_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Only absolute values replace the defaults under HOME: "data/here" is relative and falls back to
// .local/share, and the blank XDG_CONFIG_HOME falls back to .config.
TEST_F(FolderEnvironment, XdgVariablesCountOnlyWhenAbsolute) {
    const fs::path home = scratch_ / "home";
    EXPECT_EQ(local_data_folder(), home / ".local/share");
    EXPECT_EQ(roaming_data_folder(), home / ".config");
    ::setenv("XDG_DATA_HOME", "/data/here", 1);
    ::setenv("XDG_CONFIG_HOME", "/config/here", 1);
    EXPECT_EQ(local_data_folder(), fs::path("/data/here"));
    EXPECT_EQ(roaming_data_folder(), fs::path("/config/here"));
    ::setenv("XDG_DATA_HOME", "data/here", 1);
    ::setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(local_data_folder(), home / ".local/share");
    EXPECT_EQ(roaming_data_folder(), home / ".config");
}

// With HOME unset, home_folder still yields an absolute path; a relative HOME is ignored in favour
// of that same path, as the final comparison shows.
TEST_F(FolderEnvironment, WithoutHomeTheAccountsHomeFolderServes) {
    ::unsetenv("HOME");
    const auto home = home_folder();
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(home->is_absolute());
    EXPECT_EQ(local_data_folder(), *home / ".local/share");
    ::setenv("HOME", "relative", 1);
    EXPECT_EQ(home_folder(), home);
}

TEST_F(FolderEnvironment, DocumentsComeFromUserDirsOrDefault) {
    const fs::path home = scratch_ / "home";
    EXPECT_EQ(documents_folder(), home / "Documents");
    fs::create_directories(home / ".config");
    // The documents line carries shell syntax; the expected folder keeps "$(touch /tmp/x)" as
    // literal text, so only the leading $HOME is replaced and nothing is run.
    std::ofstream(home / ".config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                      "XDG_DOCUMENTS_DIR=\"$HOME/Papers $(touch /tmp/x)\"\n";
    EXPECT_EQ(documents_folder(), home / "Papers $(touch /tmp/x)");
}

TEST(UserDirsText, OnlyTheFileFormsAreUnderstood) {
    const fs::path home = "/home/u";
    struct Case {
        const char* text;
        std::optional<fs::path> expected;
    };
    // Accepted forms: a quoted value starting with $HOME or with "/", possibly indented, with \"
    // escapes; when the key repeats, the last line wins. Refused: relative paths, ${HOME},
    // unquoted or unterminated values, commented lines, other keys and text with no lines.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home / "Docs"},
        {"  XDG_DOCUMENTS_DIR=\"/srv/docs\"", fs::path("/srv/docs")},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home / "My \"Docs\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", home / "b"},
        {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"${HOME}/docs\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=$HOME/docs\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", std::nullopt},
        {"# XDG_DOCUMENTS_DIR=\"$HOME/commented\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(documents_folder_from_user_dirs(c.text, home), c.expected);
    }
}

// Only folders the call makes get 0700: "a" already exists with 0755 and keeps it, while b and c
// are created. A second call on an existing target succeeds; a regular file at the target or along
// the way makes it fail.
TEST_F(FolderEnvironment, PrivateFoldersAreCreatedWithMode0700AndExistingOnesKept) {
    const fs::path target = scratch_ / "a" / "b" / "c";
    fs::create_directories(scratch_ / "a");
    ::chmod((scratch_ / "a").c_str(), 0755);
    ASSERT_TRUE(create_private_folders(target));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((scratch_ / "a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_TRUE(create_private_folders(target));

    std::ofstream(scratch_ / "file") << "x";
    EXPECT_FALSE(create_private_folders(scratch_ / "file" / "below"));
    EXPECT_FALSE(create_private_folders(scratch_ / "file"));
}

}  // namespace
}  // namespace velmo::platform
