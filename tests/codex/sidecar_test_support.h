#pragma once
// Process tests against the sidecar double: a scratch folder that the launch
// code takes as the executable's own, holding a link to the double under the
// sidecar's name and its scenario; short time limits; a run helper for
// coroutines; and the checks that no process of a run remains.

#include "sidecar_runtime/sidecar_launch.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmo::codex::testing {

using namespace std::chrono_literals;

inline SidecarTimeLimits short_limits() {
    SidecarTimeLimits limits;
    limits.status = 1500ms;
    limits.login = 1500ms;
    limits.login_exit = 500ms;
    limits.logout = 1500ms;
    limits.run_margin = 1500ms;
    limits.capability = 1500ms;
    limits.customer_home = 1500ms;
    limits.prepare = 1500ms;
    limits.exchange_margin = 1500ms;
    limits.close = 1500ms;
    return limits;
}

// Every limit set to one value: a wide one lets a case that ends on its own
// show how it ended, whatever the machine's load.
inline SidecarTimeLimits every_limit(SidecarDuration limit) {
    SidecarTimeLimits limits;
    limits.status = limits.login = limits.login_exit = limits.logout = limits.run_margin = limit;
    limits.capability = limits.customer_home = limits.prepare = limits.exchange_margin = limits.close = limit;
    return limits;
}

// What a wide limit is: far beyond any step of the double on a loaded machine.
inline constexpr auto kWideLimit = 60s;

// The children of this process, zombies included (every thread's list).
inline std::set<pid_t> own_children() {
    std::set<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        pid_t pid;
        while (in >> pid) children.insert(pid);
    }
    return children;
}

// How long a test polls for something the double or the system does on its
// own: far beyond what it takes on a loaded machine, and only spent when the
// awaited thing never happens.
inline constexpr auto kPollLimit = 30s;

// True once the process no longer exists, zombie state included (a zombie
// still answers kill 0); polls for a while, as an orphan killed with its
// group is collected by the system's reaper, not by us.
inline bool process_gone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kPollLimit;
    do {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class SidecarScratch {
public:
    explicit SidecarScratch(bool with_double = true) {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmo-sidecar-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        if (with_double) std::filesystem::create_symlink(VELMO_FAKE_SIDECAR, sidecar_path());
        set_sidecar_folder_for_tests(folder_);
        set_sidecar_time_limits_for_tests(short_limits());
        // Diagnostics files of runtime sidecars go under the roaming folder.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_config_ = old;
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    }
    ~SidecarScratch() {
        if (saved_config_) ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        set_sidecar_folder_for_tests(std::nullopt);
        set_sidecar_time_limits_for_tests(std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    SidecarScratch(const SidecarScratch&) = delete;
    SidecarScratch& operator=(const SidecarScratch&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path sidecar_path() const { return folder_ / "velmo-codex-sidecar"; }

    void scenario(const nlohmann::json& value) const {
        std::ofstream(folder_ / "velmo-codex-sidecar.scenario.json") << value.dump();
    }

    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(folder_ / "velmo-codex-sidecar.record.jsonl");
        std::string line;
        while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    std::vector<nlohmann::json> records(const std::string& event) const {
        std::vector<nlohmann::json> picked;
        for (auto& line : records()) {
            if (line["event"] == event) picked.push_back(line);
        }
        return picked;
    }

    // The records of an event once at least count of them exist (the double
    // writes them while it runs); what there is after the poll limit otherwise.
    std::vector<nlohmann::json> wait_for_records(const std::string& event, std::size_t count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + kPollLimit;
        while (records(event).size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return records(event);
    }

    // Every process the double recorded (itself and its grandchildren) is
    // gone, and this process has no child left.
    void expect_nothing_left() const {
        for (const auto& line : records()) {
            EXPECT_TRUE(process_gone(line["pid"].get<pid_t>())) << line.dump();
            if (line.contains("grandchild")) {
                EXPECT_TRUE(process_gone(line["grandchild"].get<pid_t>())) << line.dump();
            }
        }
        EXPECT_TRUE(own_children().empty());
    }

    std::filesystem::path diagnostics_folder() const { return folder_ / "config" / "VELMO" / "codex-diagnostics-v1"; }

private:
    std::filesystem::path folder_;
    std::optional<std::string> saved_config_;
};

// Runs one coroutine to its end on a small pool of its own.
template <typename T>
T run_task(asio::awaitable<T> task) {
    asio::thread_pool pool(2);
    auto future = asio::co_spawn(pool, std::move(task), asio::use_future);
    T value = future.get();
    pool.join();
    return value;
}

}  // namespace velmo::codex::testing
