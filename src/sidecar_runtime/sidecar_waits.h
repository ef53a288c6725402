#pragma once
// The waits the sidecar's coroutines share: a completion token that hands
// errors back in a tuple instead of throwing, a sleep that, raced against an
// operation with ||, is that operation's time limit, and the wait for a child
// to end.

#include "platform/child_process.h"

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace velmo::codex {

inline constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(as_tuple_awaitable);
}

// Completes once the child has exited, without collecting it: its exit code,
// or empty when the wait failed or was cancelled.
inline asio::awaitable<std::optional<int>> exit_of(const platform::ChildProcess& child) {
    if (auto code = child.exit_code_if_exited()) co_return code;
    UniqueFd watch_fd = child.open_exit_watch();
    if (!watch_fd) co_return std::nullopt;
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, watch_fd.release());
    for (;;) {
        auto [error] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read, as_tuple_awaitable);
        if (error) co_return std::nullopt;
        if (auto code = child.exit_code_if_exited()) co_return code;
    }
}

}  // namespace velmo::codex
