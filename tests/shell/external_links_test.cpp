// open_external_https with a stand-in opener: a script that records how it
// was started (its arguments, its standard streams, whether it is this
// process's child) into a file, so the test sees exactly what a browser
// opener would have received.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/engine_environment.h"
#include "shell/external_links.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, which
// record() relies on.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Maps a Status to "ok" or its error code, so the cases compare plain strings.
std::string code_of(const Status& status) { return status ? "ok" : status.error().text(); }

class ExternalLinks : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id and the test name, so concurrent runs and
        // separate tests do not share a record file.
        folder_ = fs::temp_directory_path() / ("velmo-opener-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier run under the same name are cleared first.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        opener_ = folder_ / "opener";
        // argc, then each argument NUL-terminated; then what fd 0-2 are, the
        // open descriptors and the parent's pid. Written to a temporary name and moved, so a
        // reader never sees half a record.
        std::ofstream(opener_) << "#!/bin/sh\n"
                                  "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                                  "fds=$(ls /proc/$$/fd | tr '\\n' ' ')\n"
                                  "out='" << (folder_ / "record").string() << "'\n"
                                  "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; echo;\n"
                                  "  echo \"$i\"; echo \"$o\"; echo \"$e\"; echo \" $fds\"; echo \"$PPID\"; } > \"$out.tmp\"\n"
                                  "mv \"$out.tmp\" \"$out\"\n";
        // Owner execute permission is what lets the opener run; the refusal test shows that a
        // script without it gives external_open_failed.
        fs::permissions(opener_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The opener's record once it has run, or "" after the time limit.
    std::string record() {
        // Polls up to 200 times at 50 ms, about 10 seconds, because the call returns without
        // waiting for the opener. Seeing the final name is enough, since the script renames a
        // finished temporary file.
        for (int i = 0; i < 200 && !fs::exists(folder_ / "record"); ++i) std::this_thread::sleep_for(50ms);
        return read_file(folder_ / "record");
    }

    fs::path folder_;
    fs::path opener_;
};

// The journey argument in which opening is allowed; a pack path or a malformed argument makes the
// call refuse.
const JourneyOutcome kNone = JourneyNone{};

TEST_F(ExternalLinks, TheOpenerGetsTheSerialisedUrlAsItsOnlyArgumentWithNoShell) {
    // A descriptor this process opened without close-on-exec must not reach
    // the opener.
    const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 200);
    // dup2 returns the new number on success, and its copy does not carry close-on-exec, so
    // keeping descriptor 200 out of the opener is left to open_external_https_with.
    ASSERT_EQ(leaked, 200);
    // This file appears only if some shell ran the command substitution inside the URL.
    const fs::path marker = folder_ / "pwned";
    // The URL holds mixed case, the default port, a command substitution with ${IFS}, and the
    // characters & ; #, each of which a shell would act on.
    const std::string url = "https://Example.ORG:443/a/$(touch${IFS}" + marker.string() + ")?q=1&r=;ls#frag";
    ASSERT_EQ(code_of(open_external_https_with(&kNone, url, opener_)), "ok");
    const std::string seen = record();
    ASSERT_FALSE(seen.empty()) << "the opener did not run";
    std::istringstream lines(seen);
    std::string argc, argument, stdin_target, stdout_target, stderr_target, descriptors, parent;
    std::getline(lines, argc);
    // The argument is read up to its NUL, so it arrives whole even with spaces or newlines;
    // ignore(1) then skips the newline the script's echo adds.
    std::getline(lines, argument, '\0');
    lines.ignore(1);
    std::getline(lines, stdin_target);
    std::getline(lines, stdout_target);
    std::getline(lines, stderr_target);
    std::getline(lines, descriptors);
    std::getline(lines, parent);
    EXPECT_EQ(argc, "1");
    // The opener gets the parsed and re-serialised URL: the host is lowered, :443 is dropped and
    // the braces are encoded as %7B and %7D, while $, the parentheses, & and ; stay as they were.
    EXPECT_EQ(argument, "https://example.org/a/$(touch$%7BIFS%7D" + marker.string() + ")?q=1&r=;ls#frag");
    // All three standard streams of the opener point at /dev/null.
    EXPECT_EQ(stdin_target, "/dev/null");
    EXPECT_EQ(stdout_target, "/dev/null");
    EXPECT_EQ(stderr_target, "/dev/null");
    ::close(leaked);
    // The listing begins and ends with a space, so " 200 " matches only the whole number 200.
    EXPECT_EQ(descriptors.find(" 200 "), std::string::npos) << "open descriptors:" << descriptors;
    // Comparing PPID with this process id shows that something other than this process is the
    // opener's parent.
    EXPECT_NE(parent, std::to_string(::getpid())) << "the opener is this process's child";
    EXPECT_FALSE(fs::exists(marker)) << "the link was run by a shell";
}

TEST_F(ExternalLinks, RefusalsNeverReachTheOpener) {
    const JourneyOutcome pack = std::string("pack.json");
    const JourneyOutcome malformed = error_journey_argument_invalid();
    const fs::path folder = folder_ / "a-folder";
    fs::create_directory(folder);
    const fs::path not_executable = folder_ / "plain";
    std::ofstream(not_executable) << "#!/bin/sh\ntouch " << (folder_ / "record").string() << "\n";
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(folder_ / "nowhere", folder_ / "dangling");

    const std::string good = "https://example.org/";
    // The codes show the order of the checks: the journey argument comes first, even with a bad
    // link, then the URL, then whether the opener path names a file, and last whether it starts.
    const struct {
        const char* name;
        const JourneyOutcome* argument;
        std::string url;
        fs::path opener;
        const char* code;
    } cases[] = {
        {"journey with a pack", &pack, good, opener_, "external_open_forbidden_in_journey"},
        {"journey with a malformed option", &malformed, good, opener_, "external_open_forbidden_in_journey"},
        {"journey, invalid link", &pack, "http://example.org/", opener_, "external_open_forbidden_in_journey"},
        {"http", &kNone, "http://example.org/", opener_, "external_url_invalid"},
        {"credentials", &kNone, "https://user:pw@example.org/", opener_, "external_url_invalid"},
        {"port 8443", &kNone, "https://example.org:8443/", opener_, "external_url_invalid"},
        {"single label", &kNone, "https://intranet/", opener_, "external_url_invalid"},
        {"IPv4 short form", &kNone, "https://0x7f.1/", opener_, "external_url_invalid"},
        {"IPv6", &kNone, "https://[::1]/", opener_, "external_url_invalid"},
        {"trailing space", &kNone, good + " ", opener_, "external_url_invalid"},
        {"line break", &kNone, "https://example.org/a\nb", opener_, "external_url_invalid"},
        {"option-like text", &kNone, "--help", opener_, "external_url_invalid"},
        {"empty", &kNone, "", opener_, "external_url_invalid"},
        {"2,049 bytes", &kNone, good + std::string(2049 - good.size(), 'a'), opener_, "external_url_invalid"},
        {"no opener", &kNone, good, folder_ / "missing", "external_open_unavailable"},
        {"opener is a folder", &kNone, good, folder, "external_open_unavailable"},
        {"opener is a dangling link", &kNone, good, folder_ / "dangling", "external_open_unavailable"},
        {"opener cannot run", &kNone, good, not_executable, "external_open_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of(open_external_https_with(c.argument, c.url, c.opener)), c.code);
    }
    // A short wait, so an opener started in the background would have had time to write its record
    // before the check.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(folder_ / "record")) << "a refused call started the opener";
}

TEST_F(ExternalLinks, UnsetJourneyArgumentAndTheLongestLinkStillOpen) {
    const std::string prefix = "https://example.org/";
    // The 20-byte prefix plus 2028 letters makes 2048 bytes in all; the refusal test shows that
    // 2049 bytes are refused.
    const std::string longest = prefix + std::string(2048 - prefix.size(), 'a');
    // A null journey argument is treated like JourneyNone and allows the opening.
    ASSERT_EQ(code_of(open_external_https_with(nullptr, longest, opener_)), "ok");
    const std::string seen = record();
    ASSERT_FALSE(seen.empty());
    // Compares the count line, the URL and its NUL, 2 + 2048 + 1 bytes, showing the longest URL is
    // passed on unchanged.
    EXPECT_EQ(seen.substr(0, 2 + longest.size() + 1), "1\n" + longest + std::string(1, '\0'));
}

TEST_F(ExternalLinks, TheBrowserGetsTheUsersEnvironmentButNotTheWindowEnginesOwnSettings) {
    // The window sets engine switches for itself; a browser built on the
    // same engine must not inherit them. What the user set is passed on,
    // also when the window would have set the same name.
    ::setenv("VELMO_TEST_USER_SETTING", "users value", 1);
    ::setenv("VELMO_TEST_USER_ENGINE_SETTING", "users choice", 1);
    ::unsetenv("VELMO_TEST_ENGINE_SETTING");
    // The engine setting reaches this process's own environment, but a name the user had already
    // set keeps the user's value, as the asserts below check.
    platform::set_web_engine_environment("VELMO_TEST_ENGINE_SETTING", "1");
    platform::set_web_engine_environment("VELMO_TEST_USER_ENGINE_SETTING", "1");
    ASSERT_STREQ(std::getenv("VELMO_TEST_ENGINE_SETTING"), "1") << "the window's engine must see its setting";
    ASSERT_STREQ(std::getenv("VELMO_TEST_USER_ENGINE_SETTING"), "users choice");

    const fs::path opener = folder_ / "env-opener";
    // ${NAME-unset} prints unset only when the variable is absent, telling an unset variable apart
    // from an empty one.
    std::ofstream(opener) << "#!/bin/sh\n"
                             "out='" << (folder_ / "record").string() << "'\n"
                             "{ echo \"user=${VELMO_TEST_USER_SETTING-unset}\"; echo \"engine=${VELMO_TEST_ENGINE_SETTING-unset}\";\n"
                             "  echo \"both=${VELMO_TEST_USER_ENGINE_SETTING-unset}\"; } > \"$out.tmp\"\n"
                             "mv \"$out.tmp\" \"$out\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    ASSERT_EQ(code_of(open_external_https_with(&kNone, "https://example.org/", opener)), "ok");
    // The engine-only name is removed from the browser's environment, while the name both had set
    // keeps the user's value.
    EXPECT_EQ(record(), "user=users value\nengine=unset\nboth=users choice\n");
    ::unsetenv("VELMO_TEST_USER_SETTING");
    ::unsetenv("VELMO_TEST_USER_ENGINE_SETTING");
    ::unsetenv("VELMO_TEST_ENGINE_SETTING");
}

}  // namespace
}  // namespace velmo
