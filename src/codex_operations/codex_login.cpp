#include "codex_operations/codex_login.h"

#include "codex_operations/codex_login_cancel.h"
#include "sidecar_runtime/codex_runtime_state.h"
#include "codex_operations/codex_status.h"
#include "sidecar_runtime/connector_runtime_gate.h"
#include "sidecar_runtime/sidecar_launch.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/url.h"
#include "common/url_checks.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <utility>

namespace velmo::codex {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kCancelLine = "cancel\n";

// One write of the cancel line; the pipe has room for seven bytes unless the
// sidecar stopped reading long ago, which counts as a failed write.
bool write_cancel_line(const UniqueFd& input) {
    if (!input) return false;
    const ssize_t written = ::write(input.get(), kCancelLine.data(), kCancelLine.size());
    return written == static_cast<ssize_t>(kCancelLine.size());
}

// False when the page that asked for the sign-in is gone. That is no failure
// of the sign-in, but nobody is left to finish it in the browser.
bool send_progress(const std::shared_ptr<host::ProgressChannel>& channel, const Json& message) {
    if (!channel) return true;
    auto text = write_json(message, JsonWriteOptions{});
    return !text || channel->send(std::move(*text));
}

// The exit after the output ended (or after the deadline), within limit.
// Empty with timed_out set when the limit passed first.
struct ExitWait {
    std::optional<int> code;
    bool timed_out = false;
};

asio::awaitable<ExitWait> wait_exit_within(platform::ChildProcess& child, SidecarDuration limit) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    ExitWait result;
    result.code = co_await wait_sidecar_exit(child, deadline);
    result.timed_out = !result.code && Clock::now() >= deadline;
    co_return result;
}

// What the run's waits have brought in and the loop has not yet handled.
// The completion handlers fill it and wake the loop; they and the loop all
// run on the run's strand, and the handlers share ownership, so one that runs
// after the loop has ended still finds it.
struct LoginEvents {
    LoginEvents(const asio::any_io_executor& strand, int output_fd) : output(strand, output_fd), wake(strand) {}

    asio::posix::stream_descriptor output;
    // The loop's single wait: it expires at the deadline, and every other
    // event cancels it.
    asio::steady_timer wake;
    std::array<char, 4'096> buffer{};
    bool read_pending = false;
    std::optional<std::pair<asio::error_code, std::size_t>> read_done;
    bool cancel_changed = false;
};

void start_read(const std::shared_ptr<LoginEvents>& events) {
    events->read_pending = true;
    events->output.async_read_some(asio::buffer(events->buffer), [events](asio::error_code error, std::size_t count) {
        events->read_pending = false;
        events->read_done.emplace(error, count);
        events->wake.cancel();
    });
}

// Stops the pending read and waits until its handler has run, so no read
// touches the buffer once the loop is done.
asio::awaitable<void> stop_reading(const std::shared_ptr<LoginEvents>& events) {
    asio::error_code ignored;
    events->output.cancel(ignored);
    while (events->read_pending) {
        events->wake.expires_at(Clock::time_point::max());
        (void)co_await events->wake.async_wait(kTuple);
    }
}

// How the loop ended before the exit wait.
enum class LoopEnd { output_ended, deadline, failed };

// Runs on a strand of its own (see codex_login): the handlers of the read and
// of the cancel signal change the run's events there.
asio::awaitable<Status> run_login(const std::shared_ptr<host::ProgressChannel>& channel,
                                  const std::shared_ptr<CancelSignalReceiver>& receiver) {
    auto started = start_sidecar(SidecarVerb::login);
    if (!started) co_return fail(std::move(started).error());
    platform::ChildProcess child = std::move(*started);
    UniqueFd output_fd = child.take_stdout();
    UniqueFd input = child.take_stdin();
    if (!output_fd || !input) co_return fail(error_connector_auth_failed());
    // A page that went away before the run started (its process died) gets
    // no sign-in: the run is cancelled at once.
    bool page_gone = !send_progress(channel, Json{{"started", true}});

    const SidecarTimeLimits limits = sidecar_time_limits();
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    auto events = std::make_shared<LoginEvents>(strand, output_fd.release());
    // One change of the cancel signal is all the run listens for: a new
    // value, or the sender gone.
    receiver->async_wait_changed(asio::bind_executor(strand, [events](bool) {
        events->cancel_changed = true;
        events->wake.cancel();
    }));
    start_read(events);

    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.login);
    bool cancel_sent = false;
    std::uint64_t total = 0;
    std::string pending;
    Status outcome;
    LoopEnd end = LoopEnd::failed;

    for (;;) {
        const bool cancel_due = (events->cancel_changed || page_gone) && !cancel_sent;
        if (!events->read_done && !cancel_due && Clock::now() < deadline) {
            events->wake.expires_at(deadline);
            (void)co_await events->wake.async_wait(kTuple);
        }
        // Everything that has completed is handled, in this order: the
        // deadline, the cancel, the output. Output that arrived with the
        // cancel is read after the cancel line went out, never dropped.
        if (Clock::now() >= deadline) {
            end = LoopEnd::deadline;
            break;
        }
        if ((events->cancel_changed || page_gone) && !cancel_sent) {
            cancel_sent = true;
            if (!write_cancel_line(input)) {
                outcome = fail(error_connector_auth_failed());
                break;
            }
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.login_exit);
        }
        if (!events->read_done) continue;
        const auto [read_error, read] = *events->read_done;
        events->read_done.reset();
        if (read_error == asio::error::eof || (!read_error && read == 0)) {
            end = LoopEnd::output_ended;
            break;
        }
        if (read_error) {
            outcome = fail(error_connector_auth_failed());
            break;
        }
        total += read;
        if (total > kLoginOutputCap) {
            outcome = fail(error_connector_response_too_large());
            break;
        }
        pending.append(events->buffer.data(), read);
        for (auto line_end = pending.find('\n'); outcome && line_end != std::string::npos;
             line_end = pending.find('\n')) {
            const std::string line = pending.substr(0, line_end + 1);
            pending.erase(0, line_end + 1);
            const auto value = read_json(line);
            if (!value) {
                outcome = fail(error_connector_auth_failed());
                break;
            }
            if (!value->is_object()) continue;
            const auto link = value->find("authorization_url");
            if (link == value->end() || !link->is_string()) continue;
            auto accepted = check_login_authorization_url(link->get_ref<const std::string&>());
            if (!accepted) {
                outcome = fail(std::move(accepted).error());
                break;
            }
            if (!cancel_sent && !send_progress(channel, Json{{"authorization_url", *accepted}})) page_gone = true;
        }
        if (!outcome) break;
        start_read(events);
    }
    // Nothing the loop started is left running: the cancel wait is dropped
    // (a change that already woke it finds the events still there) and the
    // read is stopped and finished.
    receiver->disarm();
    co_await stop_reading(events);

    if (end == LoopEnd::failed) co_return outcome;
    if (end == LoopEnd::deadline) {
        (void)write_cancel_line(input);
        (void)co_await wait_exit_within(child, limits.login_exit);
        co_return fail(error_connector_auth_timeout());
    }
    const ExitWait exited = co_await wait_exit_within(child, limits.login_exit);
    if (!exited.code) {
        co_return fail(exited.timed_out ? error_connector_auth_timeout() : error_connector_auth_failed());
    }
    if (*exited.code != 0) co_return fail(sidecar_failure_error(pending));
    if (cancel_sent) co_return fail(error_connector_auth_cancelled());
    co_return Status{};
}

}  // namespace

Result<std::string> check_login_authorization_url(std::string_view text) {
    std::string checked = VELMO_TRY(check_external_https_url(text));
    const auto url = parse_url(checked);
    if (!url || !url->host || url->host->kind != UrlHostKind::domain || url->host->text != kOpenAiAuthorizationHost ||
        url->pathname() != "/oauth/authorize" || url->fragment) {
        return fail(error_external_url_invalid());
    }
    return checked;
}

asio::awaitable<Result<std::string>> codex_login(std::shared_ptr<host::ProgressChannel> on_progress) {
    std::shared_ptr<host::ProgressChannel> channel = std::move(on_progress);
    auto permits = co_await acquire_connector_runtime_exclusive(asio::use_awaitable);
    if (!permits) co_return fail(std::move(permits).error());
    Status idle = co_await check_codex_runtime_idle(asio::use_awaitable);
    if (!idle) co_return fail(std::move(idle).error());

    CancelSignal signal = make_cancel_signal();
    // Shared with the run so the armed wait outlives no receiver it refers to.
    auto receiver = std::make_shared<CancelSignalReceiver>(std::move(signal.receiver));
    if (!codex_login_cancel().fill(std::move(signal.sender))) co_return fail(error_connector_auth_failed());
    // The run's loop and the handlers of its waits share one strand, so they
    // never run at the same time on the run time's workers.
    const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
    Status run = co_await asio::co_spawn(strand, run_login(channel, receiver), asio::use_awaitable);
    // The holder is emptied while the run's receiver still exists, so a cancel
    // raised as the run ends finds a listener or nothing pending, never a
    // sign-in that stopped listening.
    if (!codex_login_cancel().empty()) run = fail(error_connector_auth_failed());
    receiver.reset();
    if (!run) co_return fail(std::move(run).error());

    Status probed = co_await probe_codex_status();
    if (!probed) co_return fail(std::move(probed).error());
    co_return std::string("connected");
}

Status codex_cancel_login() { return codex_login_cancel().cancel(); }

}  // namespace velmo::codex
