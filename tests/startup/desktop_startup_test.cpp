// The start-up sequence in one process over the in-memory host. It sets the
// process-wide cells, so it lives in a test program of its own.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "host/memory_host.h"
#include "main/desktop_instance_lock.h"
#include "main/desktop_startup.h"
#include "shell/journey_argument.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

TEST(DesktopStartup, RunsEachStepInOrderAndEndsWithTheLoopsExitCode) {
    const fs::path scratch = fs::temp_directory_path() / ("velmo-startup-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

    host::MemoryBackend* backend = nullptr;
    bool lock_held_when_backend_made = false;
    std::shared_ptr<const context::ApplicationContext> built;
    pthread_t builder_thread{};
    std::vector<std::optional<int>> hook_seen;

    const std::vector<std::string> arguments{"--journey", "pack.json", "--other"};
    const int code = run_desktop(
        arguments,
        [&] {
            lock_held_when_backend_made = fs::exists(scratch / "data/VELMO/runtime/desktop-instance.lock");
            auto made = std::make_unique<host::MemoryBackend>();
            backend = made.get();
            made->on_running([&] {
                // A page call through the installed handler, then two exit
                // requests: the hook prevents the first.
                auto reply = backend->call("journey_mode_requested", nlohmann::json::object());
                backend->post([&, reply] {
                    EXPECT_EQ(reply->get().text, "true");
                    backend->app()->request_exit(7);
                    backend->app()->request_exit(3);
                });
            });
            return made;
        },
        [&] {
            builder_thread = ::pthread_self();
            built = context::build_application_context();
            return built;
        },
        [&](host::Application&, host::RunEvent& event) {
            auto& exit = std::get<host::ExitRequested>(event);
            hook_seen.push_back(exit.code);
            if (exit.code == 7) exit.prevent();
        });

    EXPECT_EQ(code, 3);
    EXPECT_TRUE(lock_held_when_backend_made);
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(backend->updater_registered());
    EXPECT_EQ(backend->built_context(), built) << "the context reaches the build unchanged";
    EXPECT_FALSE(::pthread_equal(builder_thread, ::pthread_self()));
    EXPECT_EQ(hook_seen, (std::vector<std::optional<int>>{7, 3}));
    ASSERT_NE(journey_argument(), nullptr);
    EXPECT_EQ(*journey_argument(), JourneyOutcome(std::string("pack.json")));

    // The lock cell is taken: a second take fails, as a second instance would.
    EXPECT_FALSE(take_desktop_instance_lock().has_value());
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace velmo
