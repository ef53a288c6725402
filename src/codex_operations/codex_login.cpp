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

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <array>
#include <chrono>

namespace velmo::codex {
namespace {

using namespace asio::experimental::awaitable_operators;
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

void send_progress(const std::shared_ptr<host::ProgressChannel>& channel, const Json& message) {
    if (!channel) return;
    auto text = write_json(message, JsonWriteOptions{});
    if (text) (void)channel->send(std::move(*text));  // a page that went away is not a failure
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

asio::awaitable<Status> run_login(const std::shared_ptr<host::ProgressChannel>& channel,
                                  const std::shared_ptr<CancelSignalReceiver>& receiver) {
    auto started = start_sidecar(SidecarVerb::login);
    if (!started) co_return fail(std::move(started).error());
    platform::ChildProcess child = std::move(*started);
    UniqueFd output_fd = child.take_stdout();
    UniqueFd input = child.take_stdin();
    if (!output_fd || !input) co_return fail(error_connector_auth_failed());
    send_progress(channel, Json{{"started", true}});

    const SidecarTimeLimits limits = sidecar_time_limits();
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor output(executor, output_fd.release());
    // The cancel signal arrives on whatever thread raised it; the channel
    // hands it to this task safely. One change is all the run listens for.
    auto cancel_events = std::make_shared<CancelEvents>(executor, 1);
    receiver->async_wait_changed([cancel_events](bool value) { hand_over_cancel_change(*cancel_events, value); });

    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.login);
    bool cancel_sent = false;
    std::uint64_t total = 0;
    std::string pending;
    std::array<char, 4'096> buffer{};

    for (;;) {
        // Ready events are taken in this order: deadline, cancel, output.
        bool deadline_fired = Clock::now() >= deadline;
        bool cancel_requested = false;
        std::size_t read = 0;
        asio::error_code read_error;
        if (!deadline_fired && !cancel_sent) {
            cancel_requested = cancel_events->try_receive([](asio::error_code, bool) {});
        }
        if (!deadline_fired && !cancel_requested) {
            asio::steady_timer timer(executor, deadline);
            if (cancel_sent) {
                auto raced = co_await (timer.async_wait(kTuple) || output.async_read_some(asio::buffer(buffer), kTuple));
                if (raced.index() == 0) {
                    deadline_fired = true;
                } else {
                    std::tie(read_error, read) = std::get<1>(raced);
                }
            } else {
                auto raced = co_await (timer.async_wait(kTuple) || cancel_events->async_receive(kTuple) ||
                                       output.async_read_some(asio::buffer(buffer), kTuple));
                if (raced.index() == 0) {
                    deadline_fired = true;
                } else if (raced.index() == 1) {
                    cancel_requested = true;
                } else {
                    std::tie(read_error, read) = std::get<2>(raced);
                }
            }
        }
        if (deadline_fired) {
            (void)write_cancel_line(input);
            (void)co_await wait_exit_within(child, limits.login_exit);
            co_return fail(error_connector_auth_timeout());
        }
        if (cancel_requested) {
            cancel_sent = true;
            if (!write_cancel_line(input)) co_return fail(error_connector_auth_failed());
            deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.login_exit);
            continue;
        }
        if (read_error == asio::error::eof || (!read_error && read == 0)) break;
        if (read_error) co_return fail(error_connector_auth_failed());

        total += read;
        if (total > kLoginOutputCap) co_return fail(error_connector_response_too_large());
        pending.append(buffer.data(), read);
        for (auto line_end = pending.find('\n'); line_end != std::string::npos; line_end = pending.find('\n')) {
            const std::string line = pending.substr(0, line_end + 1);
            pending.erase(0, line_end + 1);
            const auto value = read_json(line);
            if (!value) co_return fail(error_connector_auth_failed());
            if (!value->is_object()) continue;
            const auto link = value->find("authorization_url");
            if (link == value->end() || !link->is_string()) continue;
            auto accepted = check_login_authorization_url(link->get_ref<const std::string&>());
            if (!accepted) co_return fail(std::move(accepted).error());
            if (!cancel_sent) send_progress(channel, Json{{"authorization_url", *accepted}});
        }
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
    Status run = co_await run_login(channel, receiver);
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
