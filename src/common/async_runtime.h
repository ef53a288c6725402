#pragma once
// The asynchronous run time of the program: one worker thread per logical
// processor, created on first use and never destroyed (tasks may still run
// when the process ends; the process end ends them). Detached command tasks,
// their timers and their waits run here; GTK's loop stays on the main thread.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

namespace velmo {

asio::thread_pool& async_runtime();

inline asio::thread_pool::executor_type async_executor() { return async_runtime().get_executor(); }

// Starts a task on the run time that nothing awaits or cancels. An exception
// leaving the task is dropped; command tasks answer their call themselves.
inline void spawn_detached(asio::awaitable<void> task) {
    asio::co_spawn(async_executor(), std::move(task), asio::detached);
}

}  // namespace velmo
