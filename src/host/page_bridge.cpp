/*
 * Turns each page message into exactly one envelope answer. handle_message reads the message
 * strictly and checks the command against the access grants. It then either runs a host command
 * (event listeners, updater) here or hands an IpcCall to the program's handler. Every reply of one
 * call shares a ReplyCore: its lifetime counts the call as running in the CallLedger, and its
 * settled flag lets only the first answer through, posted to the main thread. Channels and
 * listeners are tied to the page generation current when they are made, so those of a replaced
 * page stop reaching it.
 */
#include "host/page_bridge.h"

#include "common/json_reader.h"
#include "context/application_context.h"

namespace velmo::host {

namespace {

// Compact output (indent -1). Invalid UTF-8 in strings is replaced rather than thrown on, so
// dumping text that came from the page or a command cannot fail here.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr char kNoReplyText[] = "command ended without a reply";
constexpr char kInvalidMessageText[] = "invalid host message";

// The shared state of one call's answer: settled once, from any thread; the
// envelope always reaches the page on the main thread. The call counts as
// running in the ledger until the last holder of its core lets go, which is
// when its handling is over.
struct ReplyCore {
    // The generation is read once, at construction, so a call whose page is replaced mid-call
    // still ends the count it started. The ledger's count for a generation is the number of live
    // cores made under it.
    ReplyCore(PageTransport& transport, std::function<void(std::string)> respond, std::shared_ptr<CallLedger> ledger)
        : transport(&transport),
          respond(std::move(respond)),
          ledger(std::move(ledger)),
          page_generation(transport.page_generation()) {
        this->ledger->started(page_generation);
    }
    ~ReplyCore() { ledger->ended(page_generation); }
    ReplyCore(const ReplyCore&) = delete;
    ReplyCore& operator=(const ReplyCore&) = delete;

    PageTransport* transport = nullptr;
    std::function<void(std::string)> respond;
    std::shared_ptr<CallLedger> ledger;
    std::uint64_t page_generation = 0;
    // exchange lets exactly one settle through from any thread; later resolve, reject or drop
    // answers are ignored.
    std::atomic<bool> settled{false};
    std::mutex mutex;
    // Guarded by mutex; together these decide whether the destructor of BridgeReply or
    // handle_message answers a reply released unanswered.
    bool dispatched = false;  // the handler has returned
    bool dropped = false;     // the reply was released without an answer

    void settle(std::string envelope) {
        if (settled.exchange(true)) return;
        // Copies respond into the task instead of reaching through the core, so the envelope can
        // still be delivered after the core is gone.
        transport->post_to_main([respond = respond, envelope = std::move(envelope)] { respond(envelope); });
    }
};

class BridgeReply final : public Reply {
public:
    explicit BridgeReply(std::shared_ptr<ReplyCore> core) : core_(std::move(core)) {}
    // The reply is released unanswered. If the handler has already returned, the no-reply error is
    // sent now. Otherwise the reply is only marked dropped, and handle_message answers once the
    // handler returns, so a handler that declines the call still yields not-found rather than the
    // no-reply text.
    ~BridgeReply() override {
        if (core_->settled) return;
        bool settle_now = false;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->dispatched) {
                settle_now = true;
            } else {
                core_->dropped = true;
            }
        }
        if (settle_now) core_->settle(envelope_error(json_text(kNoReplyText)));
    }
    void resolve(std::string json) override { core_->settle(envelope_ok(json)); }
    void reject(std::string json) override { core_->settle(envelope_error(json)); }

private:
    std::shared_ptr<ReplyCore> core_;
};

class BridgeChannel final : public ProgressChannel {
public:
    BridgeChannel(PageTransport& transport, std::uint64_t generation, std::uint64_t id)
        : transport_(transport), generation_(generation), id_(id) {}
    bool send(std::string json) override {
        // Refuses once another page is shown than the one the channel was made for.
        if (transport_.page_generation() != generation_) return false;
        // Captures the transport by reference, so the transport must outlive every posted task.
        transport_.post_to_main([&transport = transport_, generation = generation_, id = id_,
                                 json = std::move(json)] { transport.deliver_channel_message(generation, id, json); });
        return true;
    }

private:
    PageTransport& transport_;
    std::uint64_t generation_;
    std::uint64_t id_;
};

class BridgeApplication final : public Application {
public:
    BridgeApplication(PageTransport& transport, std::weak_ptr<PageBridge> bridge)
        : transport_(transport), bridge_(std::move(bridge)) {}
    void request_exit(int code) override { transport_.request_exit(code); }
    // Null for a malformed reference or once the bridge is gone; the weak pointer keeps handles
    // held by commands from keeping the bridge alive.
    std::shared_ptr<ProgressChannel> channel_from_reference(const nlohmann::json& reference) override {
        const auto id = channel_id_from_reference(reference);
        const auto bridge = bridge_.lock();
        if (!id || !bridge) return nullptr;
        return bridge->make_channel(*id);
    }

private:
    PageTransport& transport_;
    std::weak_ptr<PageBridge> bridge_;
};

// Accepts a non-negative integer stored as either an unsigned or a signed JSON number. For
// example, 5 gives 5, while -1, 2.5, a string or a non-object argument give nullopt.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto found = args.find(key);
    if (found == args.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The repeats the message's text held inside its "args", with pointers into
// the arguments.
std::vector<RepeatedMember> repeated_within_arguments(std::vector<RepeatedMember> repeated) {
    // Keeps only repeats at "/args" or below and strips the five-character "/args" prefix, so
    // pointers are relative to the arguments: "/args/a/b" becomes "/a/b" and "/args" becomes ""
    // (the arguments themselves). "/argsx" does not match.
    std::vector<RepeatedMember> inside;
    for (RepeatedMember& member : repeated) {
        if (member.object != "/args" && !member.object.starts_with("/args/")) continue;
        member.object.erase(0, 5);
        inside.push_back(std::move(member));
    }
    return inside;
}

}  // namespace

// The value text is inserted as it stands, so it must already be valid JSON.
std::string envelope_ok(const std::string& value_json) { return "{\"ok\":true,\"value\":" + value_json + "}"; }

std::string envelope_error(const std::string& error_json) {
    return "{\"ok\":false,\"error\":" + error_json + "}";
}

std::string refusal_text(std::string_view command) {
    // json_text escapes the command name, so the result is a JSON string ready for envelope_error.
    return json_text("command " + std::string(command) + " not allowed");
}

std::optional<std::uint64_t> channel_id_from_reference(const nlohmann::json& reference) {
    // The reference must have exactly one member; an extra member or a non-object is refused.
    if (!reference.is_object() || reference.size() != 1) return std::nullopt;
    const auto id = unsigned_member(reference, "velmoChannel");
    // Zero and ids above 2^53 are refused, so valid ids run from 1 to 2^53.
    if (!id || *id == 0 || *id > (std::uint64_t{1} << 53)) return std::nullopt;
    return id;
}

void CallLedger::started(std::uint64_t page_generation) {
    std::lock_guard lock(mutex_);
    // operator[] creates a missing generation at zero before counting it.
    ++running_[page_generation];
}

void CallLedger::ended(std::uint64_t page_generation) {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        const auto found = running_.find(page_generation);
        if (found == running_.end()) return;
        // Generations are erased at zero, so running_ only holds generations with live calls.
        if (--found->second == 0) running_.erase(found);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (running_up_to_locked(it->first) == 0) {
                ready.push_back(std::move(it->second));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Waiters are posted after the lock is released, so their tasks never run under the ledger's
    // mutex or inside ended(). An unknown generation returns earlier without looking at waiters.
    for (auto& then : ready) transport_.post_to_main(std::move(then));
}

std::size_t CallLedger::running_up_to_locked(std::uint64_t page_generation) const {
    std::size_t count = 0;
    // running_ is ordered by generation, so the walk stops at the first larger key. With running
    // {1:2, 3:1}, up to 2 gives 2 and up to 3 gives 3.
    for (auto it = running_.begin(); it != running_.end() && it->first <= page_generation; ++it) count += it->second;
    return count;
}

std::size_t CallLedger::running_up_to(std::uint64_t page_generation) const {
    std::lock_guard lock(mutex_);
    return running_up_to_locked(page_generation);
}

void CallLedger::when_ended(std::uint64_t page_generation, std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        // The check and the enqueue happen under one lock, so an ended() in between cannot leave a
        // waiter unreleased.
        if (running_up_to_locked(page_generation) != 0) {
            waiting_.emplace_back(page_generation, std::move(then));
            return;
        }
    }
    // Posted even when nothing is running, so `then` never runs inside this call.
    transport_.post_to_main(std::move(then));
}

PageBridge::PageBridge(std::shared_ptr<const context::ApplicationContext> context, PageTransport& transport)
    : context_(std::move(context)),
      transport_(transport),
      updater_(context_->update_settings()),
      ledger_(std::make_shared<CallLedger>(transport)) {}

std::shared_ptr<ProgressChannel> PageBridge::make_channel(std::uint64_t channel_id) {
    return std::make_shared<BridgeChannel>(transport_, transport_.page_generation(), channel_id);
}

std::unique_ptr<Reply> PageBridge::make_reply(std::function<void(std::string)> respond) {
    return std::make_unique<BridgeReply>(std::make_shared<ReplyCore>(transport_, std::move(respond), ledger_));
}

std::shared_ptr<Application> PageBridge::application() {
    // Created once and reused. weak_from_this is empty unless the bridge is owned by a shared_ptr,
    // and then every channel lookup yields null.
    if (!application_) application_ = std::make_shared<BridgeApplication>(transport_, weak_from_this());
    return application_;
}

void PageBridge::handle_message(std::string_view message_json, const context::CallSource& source,
                                std::function<void(std::string)> respond) {
    // The core is made first, so even an invalid message is counted in the ledger and answered
    // through the same once-only path; this local holds the call running until handle_message
    // returns.
    auto core = std::make_shared<ReplyCore>(transport_, std::move(respond), ledger_);

    // Read strictly, like every other JSON from outside the program.
    std::vector<RepeatedMember> repeated;
    auto read = read_call_arguments_json(message_json, &repeated);
    // A failed read leaves message null, so the "cmd" lookup also fails and one error answer
    // covers both cases.
    nlohmann::json message = read ? std::move(*read) : nlohmann::json();
    const auto command = string_member(message, "cmd");
    if (!read || !command) {
        core->settle(envelope_error(json_text(kInvalidMessageText)));
        return;
    }
    nlohmann::json args = nlohmann::json::object();
    // Moved, never copied: copying recurses over the value, and the page's
    // arguments are only checked for depth once the dispatcher has them.
    if (const auto found = message.find("args"); found != message.end() && !found->is_null()) args = std::move(*found);

    const context::AccessGrants& grants = context_->access_grants;
    // Host commands are checked against the host grants and run here without the program's
    // handler; program commands need their own grant and a handler.
    if (context::is_host_command(*command)) {
        if (!context::host_command_permitted(grants, *command, source)) {
            core->settle(envelope_error(refusal_text(*command)));
            return;
        }
        run_host_command(*command, args, std::make_unique<BridgeReply>(core));
        return;
    }
    if (!context::program_command_permitted(grants, *command, source)) {
        core->settle(envelope_error(refusal_text(*command)));
        return;
    }
    if (!handler_) {
        core->settle(envelope_error(not_found_text(*command)));
        return;
    }
    IpcCall call{*command, std::move(args), std::make_unique<BridgeReply>(core), application(),
                 repeated_within_arguments(repeated)};
    // The handler may answer before returning, answer later from any thread, or release the reply
    // unanswered.
    const bool handled = handler_(std::move(call));
    bool dropped = false;
    {
        // Pairs with the lock in the destructor of BridgeReply: whichever side runs second sees
        // the other's flag, so a dropped reply gets exactly one no-reply answer.
        std::lock_guard lock(core->mutex);
        core->dispatched = true;
        dropped = core->dropped;
    }
    if (!handled) {
        // A declined call gets not-found even if the handler already answered; settled then makes
        // this a no-op.
        core->settle(envelope_error(not_found_text(*command)));
    } else if (dropped) {
        core->settle(envelope_error(json_text(kNoReplyText)));
    }
}

void PageBridge::run_host_command(const std::string& command, const nlohmann::json& args,
                                  std::unique_ptr<Reply> reply) {
    namespace hc = context::host_command;
    // Wraps a plain message as a JSON string before rejecting.
    const auto fail = [&](const std::string& text) { reply->reject(json_text(text)); };

    if (command == hc::kEventListen) {
        const auto event = string_member(args, "event");
        if (!event) return reply->reject(argument_error_text(command, "event", "expected a string"));
        const auto handler = args.is_object() && args.contains("handler")
                                 ? channel_id_from_reference(args["handler"])
                                 : std::nullopt;
        if (!handler) return reply->reject(argument_error_text(command, "handler", "expected a channel"));
        // Ids start at 1 and are never reused while this bridge lives.
        const std::uint64_t id = next_listener_id_++;
        // The listener belongs to the page shown when it was registered.
        listeners_[id] = Listener{*event, *handler, transport_.page_generation()};
        return reply->resolve(json_text(id));
    }
    if (command == hc::kEventUnlisten) {
        const auto event = string_member(args, "event");
        if (!event) return reply->reject(argument_error_text(command, "event", "expected a string"));
        const auto id = unsigned_member(args, "eventId");
        if (!id) return reply->reject(argument_error_text(command, "eventId", "expected an unsigned integer"));
        const auto found = listeners_.find(*id);
        // Resolves null even when no listener has that id or its event differs, so unlistening
        // twice is not an error.
        if (found != listeners_.end() && found->second.event == *event) listeners_.erase(found);
        return reply->resolve("null");
    }
    if (command == hc::kUpdaterCheck) {
        const auto offered = updater_.check();
        if (!offered) return fail(offered.error());
        return reply->resolve(json_text(*offered));
    }
    if (command == hc::kUpdaterDownload || command == hc::kUpdaterInstall ||
        command == hc::kUpdaterDownloadAndInstall) {
        const auto rid = unsigned_member(args, "rid");
        if (!rid) return reply->reject(argument_error_text(command, "rid", "expected an unsigned integer"));
        const auto result = command == hc::kUpdaterDownload  ? updater_.download(*rid)
                            : command == hc::kUpdaterInstall ? updater_.install(*rid)
                                                             : updater_.download_and_install(*rid);
        if (!result) return fail(result.error());
        return reply->resolve("null");
    }
    // Any host command name not handled above is rejected as not found.
    reply->reject(not_found_text(command));
}

bool PageBridge::has_listener(std::string_view event) const {
    const std::uint64_t generation = transport_.page_generation();
    for (const auto& [id, listener] : listeners_) {
        // Listeners of earlier pages remain in the map until page_replaced but never count here.
        if (listener.event == event && listener.page_generation == generation) return true;
    }
    return false;
}

std::size_t PageBridge::emit(std::string_view event, const nlohmann::json& payload) {
    const std::uint64_t generation = transport_.page_generation();
    std::size_t reached = 0;
    for (const auto& [id, listener] : listeners_) {
        if (listener.event != event || listener.page_generation != generation) continue;
        const nlohmann::json message = {{"event", listener.event}, {"id", id}, {"payload", payload}};
        // Counts only the deliveries the transport accepted.
        if (transport_.deliver_channel_message(generation, listener.channel_id, json_text(message))) ++reached;
    }
    return reached;
}

void PageBridge::page_replaced() {
    const std::uint64_t generation = transport_.page_generation();
    // Must run after the generation has changed, or the outgoing page's listeners survive.
    std::erase_if(listeners_, [&](const auto& entry) { return entry.second.page_generation != generation; });
}

}  // namespace velmo::host
