#pragma once
// The pool for blocking I/O: calls that block a thread for long (an HTTPS
// exchange under its time limit) run here, so the asynchronous workers stay
// free for the tasks that only wait. Created on first use, never destroyed.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace velmo {

asio::thread_pool& blocking_pool();

// Runs fn on the blocking pool and completes with its result on the caller's
// executor (co_await run_blocking(fn) in a task). fn must not throw. Written
// without a coroutine frame of its own: g++ 12 destroys by-value coroutine
// parameters twice when they are moved into a capture.
template <typename F>
auto run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [](auto handler, F work_fn) {
            auto home = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                                     asio::execution::outstanding_work.tracked);
            asio::post(blocking_pool(), [handler = std::move(handler), work_fn = std::move(work_fn), home]() mutable {
                R result = work_fn();
                asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(fn));
}

}  // namespace velmo
