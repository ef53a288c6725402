#pragma once
// The in-memory window host: a double of the GTK host for tests and the
// command tool. Replies are recorded per call, channels record their
// messages, the application records exit requests, and the backend runs a
// small event loop on the thread that calls run().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/backend.h"
#include "host/host.h"

namespace velmo::host {

// The outcome of one call as the page would see it.
struct ReplyRecord {
    enum class State { pending, resolved, rejected };
    State state = State::pending;
    std::string text;  // the JSON text of the value or the rejection
    int answers = 0;   // how many answers reached the host (more than one is a fault)
};

// Shared between the Reply handed to the program and whoever watches the call.
class ReplySlot {
public:
    void record(ReplyRecord::State state, std::string text);
    ReplyRecord get() const;
    // Waits until the call is answered; false on timeout.
    bool wait(std::chrono::milliseconds limit) const;
    // Called once, with the first answer, on the answering thread.
    void on_answer(std::function<void(const ReplyRecord&)> callback);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable answered_;
    ReplyRecord record_;
    std::function<void(const ReplyRecord&)> callback_;
};

class MemoryReply final : public Reply {
public:
    explicit MemoryReply(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    void resolve(std::string json_text) override;
    void reject(std::string json_text) override;

private:
    std::shared_ptr<ReplySlot> slot_;
};

class MemoryChannel final : public ProgressChannel {
public:
    explicit MemoryChannel(std::uint32_t id, std::function<void(std::uint32_t, const std::string&)> sink = {})
        : id_(id), sink_(std::move(sink)) {}
    bool send(std::string json_text) override;
    std::vector<std::string> messages() const;
    std::uint32_t id() const { return id_; }

private:
    std::uint32_t id_;
    std::function<void(std::uint32_t, const std::string&)> sink_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The application handle. A channel reference is the JSON object
// {"channel": <unsigned integer>}; the channel is created on first use.
class MemoryApplication final : public Application {
public:
    void request_exit(int code) override;
    std::shared_ptr<ProgressChannel> channel_from_reference(const nlohmann::json& reference) override;

    std::vector<int> exit_requests() const;
    std::shared_ptr<MemoryChannel> channel(std::uint32_t id);
    // Receives every exit request (after it is recorded), on the caller's
    // thread: the sink is the event loop, the observer a report of it.
    void set_exit_sink(std::function<void(int)> sink);
    void set_exit_observer(std::function<void(int)> observer);
    // Receives every channel message, on the sender's thread.
    void set_channel_sink(std::function<void(std::uint32_t, const std::string&)> sink);

private:
    mutable std::mutex mutex_;
    std::vector<int> exit_requests_;
    std::map<std::uint32_t, std::shared_ptr<MemoryChannel>> channels_;
    std::function<void(int)> exit_sink_;
    std::function<void(int)> exit_observer_;
    std::function<void(std::uint32_t, const std::string&)> channel_sink_;
};

// A call ready to hand to a command handler, and the slot that records its answer.
struct PreparedCall {
    IpcCall call;
    std::shared_ptr<ReplySlot> slot;
};
PreparedCall make_call(std::string command, std::variant<nlohmann::json, RawPayload> arguments,
                       std::shared_ptr<Application> app, std::vector<RepeatedMember> repeated_members = {});

// Hands the call to the handler as a host does: when the handler does not
// take it, the call is rejected with the host's not-found text.
std::shared_ptr<ReplySlot> deliver_call(const CommandHandler& handler, std::string command,
                                        std::variant<nlohmann::json, RawPayload> arguments,
                                        std::shared_ptr<Application> app,
                                        std::vector<RepeatedMember> repeated_members = {});

// Delivers one call with a fresh application handle and returns its reply
// record once answered (or as it stands when the time limit runs out).
ReplyRecord call_and_wait(const CommandHandler& handler, std::string command, nlohmann::json arguments,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

class MemoryBackend final : public Backend {
public:
    MemoryBackend();
    ~MemoryBackend() override;

    void register_updater() override;
    void set_command_handler(CommandHandler handler) override;
    std::expected<void, std::string> build(std::shared_ptr<const context::ApplicationContext> context) override;
    // Runs queued work on this thread. Exit requests reach the run-event hook
    // here; the first one the hook does not prevent ends the loop with its code.
    int run(RunEventHook hook) override;

    // Queues work for the loop thread (from any thread).
    void post(std::function<void()> work);
    // Queues a page call for the loop thread; its slot records the answer.
    std::shared_ptr<ReplySlot> call(std::string command, std::variant<nlohmann::json, RawPayload> arguments,
                                    std::vector<RepeatedMember> repeated_members = {});
    // The window was closed: an exit request without a code.
    void close_window();
    // Makes the next build fail with this description.
    void fail_build(std::string description);
    // Called on the loop thread once the loop runs.
    void on_running(std::function<void()> callback);

    const std::shared_ptr<MemoryApplication>& app() const { return app_; }
    bool updater_registered() const;
    std::shared_ptr<const context::ApplicationContext> built_context() const;
    const CommandHandler& handler() const { return handler_; }

private:
    void deliver_exit(std::optional<int> code);

    std::shared_ptr<MemoryApplication> app_;
    CommandHandler handler_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool updater_registered_ = false;
    std::optional<std::string> build_failure_;
    std::shared_ptr<const context::ApplicationContext> context_;
    std::function<void()> on_running_;
    RunEventHook hook_;
    std::optional<int> exit_code_;
};

}  // namespace velmo::host
