#pragma once
// The call protocol between the page and the host, written once for every
// backend. A page message is {"cmd": name, "args": value}; every message gets
// exactly one answer, the envelope {"ok": true, "value": v} or
// {"ok": false, "error": e}, from which the page's bridge resolves with v or
// rejects with the bare e. A backend only carries messages and envelopes, and
// tells where a message came from.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/access_grants.h"
#include "host/host.h"
#include "host/update_facility.h"

namespace velmo::context {
struct ApplicationContext;
}

namespace velmo::host {

// What the bridge needs of its backend.
class PageTransport {
public:
    virtual ~PageTransport() = default;
    // Runs the task on the host's main thread; callable from any thread (on
    // the main thread itself it may run at once).
    virtual void post_to_main(std::function<void()> task) = 0;
    // Delivers one channel message (compact JSON) to the page; main thread.
    // False when the page that owned the channel is gone.
    virtual bool deliver_channel_message(std::uint64_t page_generation, std::uint64_t channel_id,
                                         const std::string& json_text) = 0;
    // The generation of the page now shown: it changes whenever the window
    // loads a page, so channels of an earlier page stop delivering.
    virtual std::uint64_t page_generation() const = 0;
    // Asks the event loop to end with the code (see Application::request_exit).
    virtual void request_exit(int code) = 0;
};

// The envelope texts.
std::string envelope_ok(const std::string& value_json);
std::string envelope_error(const std::string& error_json);

// The host's refusal of a call that its access check does not let through.
std::string refusal_text(std::string_view command);

// A channel reference as the page writes it: {"velmoChannel": <id>}.
std::optional<std::uint64_t> channel_id_from_reference(const nlohmann::json& reference);

inline constexpr char kCloseRequestedEvent[] = "window:close-requested";

// The page calls still being handled, by the generation of the page that
// made them. A call ends when its handling is over and its reply released,
// answered or not; a command's run permits and locks are given back before.
class CallLedger {
public:
    explicit CallLedger(PageTransport& transport) : transport_(transport) {}

    void started(std::uint64_t page_generation);
    // From any thread.
    void ended(std::uint64_t page_generation);
    // The calls still running of pages up to and including this generation.
    std::size_t running_up_to(std::uint64_t page_generation) const;
    // Runs `then` on the main thread (never inside this call) once no call
    // of a page up to and including this generation is running.
    void when_ended(std::uint64_t page_generation, std::function<void()> then);

private:
    std::size_t running_up_to_locked(std::uint64_t page_generation) const;

    PageTransport& transport_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::size_t> running_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting_;
};

class PageBridge : public std::enable_shared_from_this<PageBridge> {
public:
    PageBridge(std::shared_ptr<const context::ApplicationContext> context, PageTransport& transport);

    void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
    // The application handle that commands and the run-event hook receive.
    std::shared_ptr<Application> application();

    // One page message, on the main thread. respond is called exactly once,
    // on the main thread, with the envelope text (possibly before this
    // returns).
    void handle_message(std::string_view message_json, const context::CallSource& source,
                        std::function<void(std::string)> respond);

    // Window events for the page's listeners.
    bool has_listener(std::string_view event) const;
    // Sends {"event", "id", "payload"} to every listener of the event; the
    // number of listeners reached.
    std::size_t emit(std::string_view event, const nlohmann::json& payload);
    // The page was replaced (reload or navigation) or its process ended: its
    // listeners are gone.
    void page_replaced();

    // The calls of pages up to and including this generation still running.
    std::size_t calls_running_up_to(std::uint64_t page_generation) const {
        return ledger_->running_up_to(page_generation);
    }
    // Runs `then` on the main thread once every call of the pages up to and
    // including this generation has ended.
    void when_calls_ended(std::uint64_t page_generation, std::function<void()> then) {
        ledger_->when_ended(page_generation, std::move(then));
    }

    std::shared_ptr<ProgressChannel> make_channel(std::uint64_t channel_id);

private:
    struct Listener {
        std::string event;
        std::uint64_t channel_id = 0;
        std::uint64_t page_generation = 0;
    };

    void run_host_command(const std::string& command, const nlohmann::json& args, std::unique_ptr<Reply> reply);
    std::unique_ptr<Reply> make_reply(std::function<void(std::string)> respond);

    std::shared_ptr<const context::ApplicationContext> context_;
    PageTransport& transport_;
    UpdateFacility updater_;
    CommandHandler handler_;
    std::shared_ptr<Application> application_;
    std::shared_ptr<CallLedger> ledger_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_listener_id_ = 1;
};

}  // namespace velmo::host
