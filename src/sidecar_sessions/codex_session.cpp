/*
 * Drives a long-lived runtime sidecar that exchanges one JSON line per request over its standard
 * input and output, then closes it. start_sidecar_runtime opens a diagnostics session, starts the
 * customer or advisor runtime mode and takes both pipes. send_control_request numbers each
 * request, records start and end events, and races one write-then-read exchange against a
 * deadline; any failure or time-out closes the channel for good. SidecarOutputReader buffers
 * output so a read stops at a line feed and keeps the rest for the next reply.
 * close_sidecar_session resets the session only after a clean exit with code 0; otherwise cleanup
 * stays unconfirmed.
 */
#include "sidecar_sessions/codex_session.h"

#include "sidecar_runtime/sidecar_waits.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8_check.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace velmo::codex {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// The scratch size drain uses to read and discard output.
constexpr std::size_t kDrainChunk = 16'384;

ErrorCode invalid() { return error_connector_codex_control_invalid(); }

// A pipe descriptor lent to the run time for one operation: registered with
// the calling task's executor, and given back (not closed) afterwards, so the
// sidecar's pipes outlive any one executor.
class LentPipe {
public:
    LentPipe(const asio::any_io_executor& executor, int fd) : pipe_(executor, fd) {}
    ~LentPipe() {
        // Release leaves the descriptor open; the UniqueFd held by the reader or the
        // RuntimeSidecar still owns it and closes it later.
        if (pipe_.is_open()) pipe_.release();
    }
    asio::posix::stream_descriptor& get() { return pipe_; }

private:
    asio::posix::stream_descriptor pipe_;
};

Clock::time_point deadline_after(SidecarDuration limit) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

Json optional_code(const std::optional<int>& code) { return code ? Json(*code) : Json(nullptr); }

// Returns a session to its empty state; dropping the sidecar kills its process group.
void reset_session(CodexSession& session) {
    session.sidecar.reset();
    session.prepared_invocation_ids.clear();
    session.binding.reset();
    session.closed = false;
    session.cleanup_unconfirmed = false;
}

}  // namespace

// --- the output reader --------------------------------------------------------

asio::awaitable<Result<std::size_t>> SidecarOutputReader::fill(asio::posix::stream_descriptor& pipe) {
    // The buffer is reset before reading, so fill must only be called once all buffered bytes have
    // been consumed.
    begin_ = 0;
    end_ = 0;
    auto [error, count] = co_await pipe.async_read_some(asio::buffer(buffer_), as_tuple_awaitable);
    if (error == asio::error::eof) co_return std::size_t{0};
    if (error) co_return fail(invalid());
    end_ = count;
    co_return count;
}

// Each call lends the pipe to the current executor. Bytes after the line feed stay in buffer_ for
// the next call, and a line may span several fills.
asio::awaitable<Result<std::string>> SidecarOutputReader::read_line(std::size_t limit) {
    if (!fd_) co_return fail(invalid());
    LentPipe pipe(co_await asio::this_coro::executor, fd_.get());
    std::string line;
    for (;;) {
        if (begin_ == end_) {
            auto filled = co_await fill(pipe.get());
            if (!filled) co_return fail(std::move(filled).error());
            // End of output, even in the middle of a line, is no reply.
            if (*filled == 0) co_return fail(invalid());
        }
        const char* start = buffer_.data() + begin_;
        const std::size_t available = end_ - begin_;
        const char* feed = static_cast<const char*>(std::memchr(start, '\n', available));
        const std::size_t n = feed ? static_cast<std::size_t>(feed - start) : available;
        // The limit counts bytes without the line feed and is checked before appending. With limit
        // 10, ten bytes plus a feed pass, but eleven bytes fail.
        if (line.size() + n > limit) co_return fail(invalid());
        line.append(start, n);
        begin_ += n;
        if (feed) {
            ++begin_;  // the line feed itself
            co_return line;
        }
    }
}

asio::awaitable<Status> SidecarOutputReader::drain(std::uint64_t cap) {
    // Bytes already buffered but unread count toward the cap and are discarded.
    std::uint64_t total = end_ - begin_;
    begin_ = end_ = 0;
    if (total > cap) co_return fail(invalid());
    // Without a pipe there is nothing more to read, so draining succeeds.
    if (!fd_) co_return Status{};
    LentPipe pipe(co_await asio::this_coro::executor, fd_.get());
    std::vector<char> scratch(kDrainChunk);
    for (;;) {
        auto [error, count] = co_await pipe.get().async_read_some(asio::buffer(scratch), as_tuple_awaitable);
        if (error == asio::error::eof) co_return Status{};
        if (error) co_return fail(invalid());
        total += count;
        // Not read any further past the cap.
        if (total > cap) co_return fail(invalid());
    }
}

// --- start --------------------------------------------------------------------

Result<RuntimeSidecar> start_sidecar_runtime(CodexSessionKind kind) {
    // Diagnostics are opened before the start, so no sidecar runs without a file to record into.
    const auto folder = VELMO_TRY(roaming_diagnostics_folder());
    DiagnosticsSession diagnostics = VELMO_TRY(open_diagnostics_session(folder));
    const SidecarVerb verb = kind == CodexSessionKind::customer ? SidecarVerb::customer_runtime
                                                                : SidecarVerb::advisor_runtime;
    platform::ChildProcess child = VELMO_TRY(start_sidecar(verb));
    // A failure from here on drops the child, which kills its group.
    VELMO_TRY_STATUS(record_sidecar_diagnostics_event(diagnostics, "sidecar_started", {{"pid", child.pid()}}));
    UniqueFd in = child.take_stdin();
    UniqueFd out = child.take_stdout();
    // Both pipes are required; the request channel needs each of them.
    if (!in || !out) return fail(invalid());
    return RuntimeSidecar{std::move(child), SidecarOutputReader(std::move(out)), std::move(diagnostics),
                          std::move(in), 1, false};
}

// --- requests and replies -----------------------------------------------------

Result<std::string> build_control_request_line(std::string_view method, std::uint64_t id, const Json* turn) {
    // Ids run from 1 to kControlIdMax.
    if (id < 1 || id > kControlIdMax) return fail(invalid());
    const bool with_turn = method == "prepare" || method == "exchange";
    // "prepare" and "exchange" need a turn and "close" must have none; every other method or
    // pairing is refused.
    if (!(with_turn && turn != nullptr) && !(method == "close" && turn == nullptr)) return fail(invalid());
    Json request = Json::object();
    request["id"] = id;
    request["method"] = std::string(method);
    if (turn) request["turn"] = *turn;
    auto text = write_json(request, JsonWriteOptions{});
    // Measured before the line feed is appended, so the limit excludes it.
    if (!text || text->size() > kControlLineLimit) return fail(invalid());
    text->push_back('\n');
    return std::move(*text);
}

Result<Json> parse_control_reply(std::string_view content, std::uint64_t id) {
    if (content.size() > kControlLineLimit || !is_valid_utf8(content)) return fail(invalid());
    auto value = read_json(content);
    // The reply must be an object of exactly two members: the matching id, plus result or
    // error_code. {"id":3,"result":null} with id 3 yields null, but an extra member is refused.
    if (!value || !value->is_object() || value->size() != 2) return fail(invalid());
    auto id_member = value->find("id");
    if (id_member == value->end() || !id_member->is_number_unsigned() || id_member->get<std::uint64_t>() != id) {
        return fail(invalid());
    }
    if (auto result = value->find("result"); result != value->end()) return std::move(*result);
    if (auto code = value->find("error_code"); code != value->end() && code->is_string()) {
        const auto& text = code->get_ref<const std::string&>();
        // Codes from 11 to 130 bytes are accepted here, a wider range than the failure report's 10
        // to 120.
        if (is_sidecar_error_code(text, 11, 130)) return fail(ErrorCode(text));
    }
    return fail(invalid());
}

asio::awaitable<Result<Json>> control_exchange(RuntimeSidecar& sidecar, std::string_view method, std::uint64_t id,
                                               const Json* turn) {
    auto line = build_control_request_line(method, id, turn);
    if (!line) co_return fail(std::move(line).error());
    if (!sidecar.stdin_pipe) co_return fail(invalid());
    {
        LentPipe pipe(co_await asio::this_coro::executor, sidecar.stdin_pipe.get());
        // A closed pipe is EPIPE here (SIGPIPE is ignored process-wide).
        auto [error, written] = co_await asio::async_write(pipe.get(), asio::buffer(*line), as_tuple_awaitable);
        if (error || written != line->size()) co_return fail(invalid());
    }
    // The reply is read only after the whole line is written, giving one reply per request, in
    // order.
    auto reply = co_await sidecar.stdout_reader.read_line(kControlLineLimit);
    if (!reply) co_return fail(std::move(reply).error());
    co_return parse_control_reply(*reply, id);
}

asio::awaitable<Result<Json>> send_control_request(RuntimeSidecar& sidecar, std::string_view method,
                                                   const Json* turn, SidecarDuration time_limit) {
    // Once the channel is closed, no later request reaches the sidecar.
    if (sidecar.channel_closed) co_return fail(error_connector_codex_control_closed());
    if (time_limit <= SidecarDuration::zero() || time_limit > kControlTimeLimitMax) co_return fail(invalid());
    // The binding is updated before request_start, so that event already carries the turn's
    // identifiers.
    if (turn) diagnostics_binding_from_turn(sidecar.diagnostics, *turn);
    const std::string method_text(method);
    Status started = record_sidecar_diagnostics_event(sidecar.diagnostics, "request_start",
                                                      {{"id", sidecar.next_request_id}, {"method", method_text}});
    // A failed diagnostics write stops the request before anything is sent.
    if (!started) co_return fail(std::move(started).error());
    if (!sidecar.stdin_pipe) co_return fail(invalid());
    const std::uint64_t id = sidecar.next_request_id;
    // This keeps the increment below from wrapping; build_control_request_line also bounds the id
    // by kControlIdMax.
    if (id == UINT64_MAX) co_return fail(invalid());
    sidecar.next_request_id = id + 1;

    const auto deadline = deadline_after(time_limit);
    // When the deadline wins, the exchange is cancelled mid-write or mid-read, and the stream
    // position is unknown.
    auto raced = co_await (control_exchange(sidecar, method, id, turn) || sleep_until(deadline));
    Result<Json> outcome = raced.index() == 0 ? std::get<0>(std::move(raced))
                                              : Result<Json>(fail(error_connector_codex_control_timeout()));

    Json fields = {{"id", id},
                   {"method", method_text},
                   {"success", outcome.has_value()},
                   {"sidecar_exit_code", optional_code(sidecar.child.exit_code_if_exited())}};
    std::optional<ErrorCode> code;
    if (!outcome) code = outcome.error();
    Status ended = record_sidecar_diagnostics_event(sidecar.diagnostics, "request_end", std::move(fields), code);
    if (!ended) co_return fail(std::move(ended).error());
    if (!outcome) {
        // After any failed exchange, the stream can hold a partial request or an unread reply. The
        // channel is therefore closed and input ended, and later requests get control_closed.
        sidecar.channel_closed = true;
        sidecar.stdin_pipe.reset();
    }
    co_return outcome;
}

// Ending input lets the sidecar read end of input, while the sidecar stays in the session for
// close_sidecar_session to collect.
void mark_session_closed(CodexSession& session) {
    session.closed = true;
    if (session.sidecar) {
        session.sidecar->channel_closed = true;
        session.sidecar->stdin_pipe.reset();
    }
}

asio::awaitable<Status> close_sidecar_session(std::shared_ptr<CodexSession> session_handle) {
    // Owned by a local: g++ 12 does not reliably destroy by-value coroutine
    // parameters.
    std::shared_ptr<CodexSession> handle = std::move(session_handle);
    CodexSession& session = *handle;
    SemaphorePermit lock = co_await session.lock.async_lock(asio::use_awaitable);
    // Once cleanup is unconfirmed, every later close fails. Only reset_session clears the flag,
    // and it runs only on a clean close.
    if (session.cleanup_unconfirmed) co_return fail(error_connector_codex_cleanup_unconfirmed());
    if (!session.sidecar) {
        reset_session(session);
        co_return Status{};
    }
    // Moved out so the session no longer refers to the sidecar while the close waits.
    std::optional<RuntimeSidecar> sidecar = std::move(session.sidecar);
    session.sidecar.reset();
    sidecar->stdin_pipe.reset();  // the sidecar reads end of input

    const auto deadline = deadline_after(sidecar_time_limits().close);
    std::optional<int> exit_code;
    bool exit_waited = false;
    // exit_waited is set only when exit_of returns, which means before the race cancelled it.
    auto wait = [&]() -> asio::awaitable<bool> {
        exit_code = co_await exit_of(sidecar->child);
        exit_waited = true;
        co_return exit_code.has_value();
    };
    auto drain = [&]() -> asio::awaitable<Status> { co_return co_await sidecar->stdout_reader.drain(kSidecarCloseDrainCap); };
    // Output is drained while the exit is awaited, so a sidecar blocked writing into a full pipe
    // can still reach its exit.
    auto both = [&]() -> asio::awaitable<std::tuple<bool, Status>> { co_return co_await (wait() && drain()); };
    auto raced = co_await (both() || sleep_until(deadline));
    const bool timed_out = raced.index() == 1;
    // The exit code counts when the exit wait itself ended in time.
    const std::optional<int> recorded_code = exit_waited ? exit_code : std::nullopt;

    Status recorded = record_sidecar_diagnostics_event(
        sidecar->diagnostics, "sidecar_closed", {{"exit_code", optional_code(recorded_code)}, {"cleanup_timeout", timed_out}});
    if (!recorded) {
        sidecar.reset();  // kills whatever still runs
        session.closed = true;
        session.cleanup_unconfirmed = true;
        co_return fail(std::move(recorded).error());
    }
    // A clean close needs four things: finishing in time, exit code 0, a finished exit wait, and a
    // successful drain. An exit of 0 with more than 8 MiB of output still leaves cleanup
    // unconfirmed.
    bool clean = !timed_out && recorded_code == 0;
    if (clean) {
        const auto& [waited, drained] = std::get<0>(raced);
        clean = waited && drained.has_value();
    }
    if (clean) {
        sidecar.reset();  // its group is ended and the child collected
        reset_session(session);
        co_return Status{};
    }
    // The group is killed explicitly before the handle is dropped.
    sidecar->child.kill_group();
    sidecar.reset();
    session.closed = true;
    session.cleanup_unconfirmed = true;
    co_return fail(error_connector_codex_cleanup_unconfirmed());
}

}  // namespace velmo::codex
