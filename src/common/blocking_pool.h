#pragma once
// The pool for blocking I/O: calls that block a thread for long (an HTTPS
// exchange under its time limit) run here, so the asynchronous workers stay
// free for the tasks that only wait. Created on first use, never destroyed.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace velmo {

asio::thread_pool& blocking_pool();

// Runs fn on the blocking pool and resumes the calling task on its own
// executor with fn's result. fn must not throw.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        blocking_pool(), [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
}

}  // namespace velmo
