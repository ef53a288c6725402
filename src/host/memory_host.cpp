/*
 * Implements the in-memory host double. Each call gets a shared ReplySlot that its MemoryReply
 * writes into and that tests read, wait on or subscribe to. make_call pairs a call with its slot;
 * deliver_call runs a handler at once, while MemoryBackend::call queues the handler onto the run
 * loop. MemoryBackend::run drains a mutex-guarded work queue until an exit code is set.
 * request_exit and close_window reach the loop by posting deliver_exit, which lets the run hook
 * prevent the exit.
 */
#include "host/memory_host.h"

namespace velmo::host {

// Only the first answer is stored. Later answers still raise the answer count, so a test can
// detect a double answer. The callback is moved out so that it fires once, and it runs after the
// lock is released.
void ReplySlot::record(ReplyRecord::State state, std::string text) {
    std::function<void(const ReplyRecord&)> callback;
    ReplyRecord snapshot;
    {
        std::lock_guard lock(mutex_);
        ++record_.answers;
        if (record_.state != ReplyRecord::State::pending) return;
        record_.state = state;
        record_.text = std::move(text);
        snapshot = record_;
        callback = std::move(callback_);
    }
    answered_.notify_all();
    if (callback) callback(snapshot);
}

ReplyRecord ReplySlot::get() const {
    std::lock_guard lock(mutex_);
    return record_;
}

bool ReplySlot::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups. The result is false when the limit passes while the
    // slot is still pending.
    return answered_.wait_for(lock, limit, [&] { return record_.state != ReplyRecord::State::pending; });
}

// If the slot is already answered, the callback runs at once on the caller's thread. Otherwise it
// replaces any earlier waiting callback and runs on the answering thread.
void ReplySlot::on_answer(std::function<void(const ReplyRecord&)> callback) {
    std::unique_lock lock(mutex_);
    if (record_.state == ReplyRecord::State::pending) {
        callback_ = std::move(callback);
        return;
    }
    const ReplyRecord snapshot = record_;
    lock.unlock();
    callback(snapshot);
}

void MemoryReply::resolve(std::string json_text) { slot_->record(ReplyRecord::State::resolved, std::move(json_text)); }
void MemoryReply::reject(std::string json_text) { slot_->record(ReplyRecord::State::rejected, std::move(json_text)); }

// Every message is kept, and the result is always true because the double has no page that can go
// away. The sink is the one captured when the channel was first made.
bool MemoryChannel::send(std::string json_text) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(json_text);
    }
    if (sink_) sink_(id_, json_text);
    return true;
}

std::vector<std::string> MemoryChannel::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

// Both callbacks are copied under the lock and called outside it, the observer before the sink.
void MemoryApplication::request_exit(int code) {
    std::function<void(int)> sink;
    std::function<void(int)> observer;
    {
        std::lock_guard lock(mutex_);
        exit_requests_.push_back(code);
        sink = exit_sink_;
        observer = exit_observer_;
    }
    if (observer) observer(code);
    if (sink) sink(code);
}

// Accepts only an object with exactly one member, "channel", holding an integer in 0..UINT32_MAX.
// For example, {"channel": 7} gives channel 7, while {"channel": -1}, {"channel": 4294967296} or
// an extra member give nullptr.
std::shared_ptr<ProgressChannel> MemoryApplication::channel_from_reference(const nlohmann::json& reference) {
    if (!reference.is_object() || reference.size() != 1) return nullptr;
    auto it = reference.find("channel");
    if (it == reference.end() || !it->is_number_integer()) return nullptr;
    const auto id = it->get<std::int64_t>();
    if (!it->is_number_unsigned() && id < 0) return nullptr;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > UINT32_MAX) return nullptr;
    if (id > static_cast<std::int64_t>(UINT32_MAX)) return nullptr;
    return channel(static_cast<std::uint32_t>(id));
}

// A repeated id returns the same channel. A later set_channel_sink does not reach channels that
// already exist.
std::shared_ptr<MemoryChannel> MemoryApplication::channel(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto& slot = channels_[id];
    if (!slot) slot = std::make_shared<MemoryChannel>(id, channel_sink_);
    return slot;
}

std::vector<int> MemoryApplication::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
}

void MemoryApplication::set_exit_sink(std::function<void(int)> sink) {
    std::lock_guard lock(mutex_);
    exit_sink_ = std::move(sink);
}

void MemoryApplication::set_exit_observer(std::function<void(int)> observer) {
    std::lock_guard lock(mutex_);
    exit_observer_ = std::move(observer);
}

void MemoryApplication::set_channel_sink(std::function<void(std::uint32_t, const std::string&)> sink) {
    std::lock_guard lock(mutex_);
    channel_sink_ = std::move(sink);
}

PreparedCall make_call(std::string command, std::variant<nlohmann::json, RawPayload> arguments,
                       std::shared_ptr<Application> app, std::vector<RepeatedMember> repeated_members) {
    // The slot is shared by the returned PreparedCall and the reply inside the call, so the answer
    // stays readable after the handler drops the call.
    auto slot = std::make_shared<ReplySlot>();
    IpcCall call{std::move(command), std::move(arguments), std::make_unique<MemoryReply>(slot), std::move(app),
                 std::move(repeated_members)};
    return PreparedCall{std::move(call), std::move(slot)};
}

std::shared_ptr<ReplySlot> deliver_call(const CommandHandler& handler, std::string command,
                                        std::variant<nlohmann::json, RawPayload> arguments,
                                        std::shared_ptr<Application> app,
                                        std::vector<RepeatedMember> repeated_members) {
    // The name is copied first because command is moved into the call.
    const std::string name = command;
    auto prepared = make_call(std::move(command), std::move(arguments), std::move(app), std::move(repeated_members));
    const bool handled = handler && handler(std::move(prepared.call));
    // If the handler answered but still returned false, this rejection only raises the answer
    // count.
    if (!handled) prepared.slot->record(ReplyRecord::State::rejected, not_found_text(name));
    return prepared.slot;
}

ReplyRecord call_and_wait(const CommandHandler& handler, std::string command, nlohmann::json arguments,
                          std::chrono::milliseconds limit) {
    // The fresh application has no exit sink, so exit requests are only recorded. The returned
    // record may still be pending if the limit ran out.
    auto slot = deliver_call(handler, std::move(command), std::move(arguments), std::make_shared<MemoryApplication>());
    slot->wait(limit);
    return slot->get();
}

MemoryBackend::MemoryBackend() : app_(std::make_shared<MemoryApplication>()) {
    // Exit requests from any thread become queued work, so the hook sees them on the loop thread.
    // The destructor clears the sink because the lambda captures this.
    app_->set_exit_sink([this](int code) { post([this, code] { deliver_exit(code); }); });
}

MemoryBackend::~MemoryBackend() { app_->set_exit_sink({}); }

void MemoryBackend::register_updater() {
    std::lock_guard lock(mutex_);
    updater_registered_ = true;
}

void MemoryBackend::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

std::expected<void, std::string> MemoryBackend::build(std::shared_ptr<const context::ApplicationContext> context) {
    std::lock_guard lock(mutex_);
    if (build_failure_) return std::unexpected(*build_failure_);
    context_ = std::move(context);
    return {};
}

int MemoryBackend::run(RunEventHook hook) {
    hook_ = std::move(hook);
    std::function<void()> running;
    {
        std::lock_guard lock(mutex_);
        running = std::move(on_running_);
    }
    // The running callback fires on run's thread before any queued work.
    if (running) running();
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            if (exit_code_) return *exit_code_;
            wake_.wait(lock, [&] { return !queue_.empty(); });
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Work runs without the lock so that it can post more work. Items still queued after an
        // exit is set are left unrun.
        work();
        std::lock_guard lock(mutex_);
        if (exit_code_) return *exit_code_;
    }
}

void MemoryBackend::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_all();
}

std::shared_ptr<ReplySlot> MemoryBackend::call(std::string command, std::variant<nlohmann::json, RawPayload> arguments,
                                               std::vector<RepeatedMember> repeated_members) {
    // The call is held through a shared_ptr because std::function needs a copyable lambda, and
    // IpcCall owns a unique_ptr.
    auto prepared =
        std::make_shared<PreparedCall>(make_call(command, std::move(arguments), app_, std::move(repeated_members)));
    auto slot = prepared->slot;
    post([this, prepared, command = std::move(command)] {
        const bool handled = handler_ && handler_(std::move(prepared->call));
        if (!handled) prepared->slot->record(ReplyRecord::State::rejected, not_found_text(command));
    });
    return slot;
}

void MemoryBackend::close_window() {
    // Closing carries no code; unless the hook prevents it or sets a code, run returns 0.
    post([this] { deliver_exit(std::nullopt); });
}

void MemoryBackend::fail_build(std::string description) {
    std::lock_guard lock(mutex_);
    build_failure_ = std::move(description);
}

void MemoryBackend::on_running(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    on_running_ = std::move(callback);
}

bool MemoryBackend::updater_registered() const {
    std::lock_guard lock(mutex_);
    return updater_registered_;
}

std::shared_ptr<const context::ApplicationContext> MemoryBackend::built_context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

void MemoryBackend::deliver_exit(std::optional<int> code) {
    ExitRequested event{code};
    RunEvent run_event = event;
    // The hook gets a mutable event, so it may prevent the exit or change its code.
    if (hook_) hook_(*app_, run_event);
    const auto& seen = std::get<ExitRequested>(run_event);
    if (seen.prevented) return;
    std::lock_guard lock(mutex_);
    exit_code_ = seen.code.value_or(0);
}

}  // namespace velmo::host
