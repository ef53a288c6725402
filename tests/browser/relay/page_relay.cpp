// velmo-page-relay: the host's half of the page bridge without a window, for
// browser tests. A browser shows the page; the test hands each message the
// page posts to window.webkit.messageHandlers.velmo to this process, which
// answers it through the host's own page bridge (access grants, host
// commands, channel references) and the program's command dispatcher, exactly
// as the window would.
//
//   velmo-page-relay [program arguments...]   serve messages on stdin/stdout
//   velmo-page-relay --print-policy           print the page's security policy
//
// Input: one line per page message, "<n> <message JSON>" where <n> is the
// caller's number for the message and the JSON is what the page posted.
// Output, one line each:
//   {"id":<n>,"envelope":<envelope JSON>}      the answer the page receives
//   {"channel":<id>,"message":<JSON>}           a channel message for the page
//   {"exit_requested":<code>}                   a command asked the program to end
//   {"window_closed":true}                      a close request no page listened for
// A line "close" is the window's close request: it goes to the page when the
// page listens for it, as the window hands it on; otherwise the window closes.
// The relay ends when its input ends and every message has been answered.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/application_context.h"
#include "host/page_bridge.h"
#include "main/invoke_dispatcher.h"
#include "shell/journey_argument.h"

namespace {

class LineOut {
public:
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::cout << line << '\n';
        std::cout.flush();
    }

private:
    std::mutex mutex_;
};

// The main thread's task queue, standing in for the window's event loop.
class StdioTransport final : public velmo::host::PageTransport {
public:
    explicit StdioTransport(LineOut& out) : out_(out) {}

    void post_to_main(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
    }
    bool deliver_channel_message(std::uint64_t, std::uint64_t channel_id, const std::string& json_text) override {
        out_.write("{\"channel\":" + std::to_string(channel_id) + ",\"message\":" + json_text + "}");
        return true;
    }
    std::uint64_t page_generation() const override { return 1; }
    void request_exit(int code) override { out_.write("{\"exit_requested\":" + std::to_string(code) + "}"); }

    // Runs tasks until the input has ended and nothing is left to answer.
    void run(const std::function<bool()>& finished) {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !tasks_.empty() || finished(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    void wake() { wake_.notify_all(); }
    std::mutex& mutex() { return mutex_; }

private:
    LineOut& out_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    if (arguments.size() == 1 && arguments[0] == "--print-policy") {
        std::cout << velmo::context::content_security_policy() << '\n';
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    velmo::set_journey_argument(velmo::parse_journey_option(arguments));

    LineOut out;
    StdioTransport transport(out);
    auto bridge = std::make_shared<velmo::host::PageBridge>(velmo::context::build_application_context(), transport);
    bridge->set_command_handler(&velmo::invoke_dispatcher);
    const velmo::context::CallSource source{true, "main"};

    std::size_t outstanding = 0;  // guarded by the transport's mutex
    bool input_ended = false;
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "close") {
                transport.post_to_main([&] {
                    if (bridge->has_listener(velmo::host::kCloseRequestedEvent)) {
                        bridge->emit(velmo::host::kCloseRequestedEvent, nullptr);
                    } else {
                        out.write("{\"window_closed\":true}");
                    }
                });
                continue;
            }
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            const std::string id = line.substr(0, space);
            std::string message = line.substr(space + 1);
            {
                std::lock_guard lock(transport.mutex());
                ++outstanding;
            }
            transport.post_to_main([&, id, message = std::move(message)] {
                bridge->handle_message(message, source, [&, id](std::string envelope) {
                    out.write("{\"id\":" + id + ",\"envelope\":" + envelope + "}");
                    {
                        std::lock_guard lock(transport.mutex());
                        --outstanding;
                    }
                    transport.wake();
                });
            });
        }
        {
            std::lock_guard lock(transport.mutex());
            input_ended = true;
        }
        transport.wake();
    });
    transport.run([&] { return input_ended && outstanding == 0; });
    reader.join();
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}
