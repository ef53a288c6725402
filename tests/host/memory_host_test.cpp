// The in-memory host's event loop: the behaviour of run events that the
// start-up and journey tests rely on.
#include <gtest/gtest.h>

#include <thread>

#include "host/memory_host.h"

namespace velmo::host {
namespace {

TEST(MemoryBackend, AClosedWindowIsAnExitWithoutACodeAndThePreventedOnesAreSkipped) {
    MemoryBackend backend;
    int calls = 0;
    backend.set_command_handler([&](IpcCall call) {
        ++calls;
        call.reply->resolve(std::to_string(calls));
        return call.command == "known";
    });
    std::vector<std::optional<int>> seen;
    std::thread driver([&] {
        auto known = backend.call("known", nlohmann::json::object());
        auto unknown = backend.call("unknown", nlohmann::json::object());
        // The loop runs posted work in order: once this third call is answered,
        // the host has finished with the unknown one, not-found answer included.
        auto barrier = backend.call("known", nlohmann::json::object());
        ASSERT_TRUE(barrier->wait(std::chrono::seconds(10)));
        EXPECT_EQ(known->get().text, "1");
        EXPECT_EQ(unknown->get().text, "2") << "a handler that answered keeps its answer";
        EXPECT_EQ(unknown->get().answers, 2) << "the host's not-found answer came second and was dropped";
        backend.close_window();
        backend.close_window();
    });
    const int code = backend.run([&](Application&, RunEvent& event) {
        auto& exit = std::get<ExitRequested>(event);
        seen.push_back(exit.code);
        if (seen.size() == 1) exit.prevent();
    });
    driver.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));
}

TEST(MemoryBackend, UnknownCommandsGetTheHostsNotFoundText) {
    auto slot = deliver_call([](IpcCall) { return false; }, "nope", nlohmann::json::object(), nullptr);
    EXPECT_EQ(slot->get().state, ReplyRecord::State::rejected);
    EXPECT_EQ(slot->get().text, not_found_text("nope"));
}

}  // namespace
}  // namespace velmo::host
