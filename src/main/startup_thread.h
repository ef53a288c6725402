#pragma once
// The start-up thread: the application context is built on a thread of its
// own with a large stack (the context build is deep), which the main thread
// joins at once.

#include <cstddef>
#include <functional>

namespace velmo {

inline constexpr std::size_t kStartupThreadStackBytes = 8u * 1024u * 1024u;

enum class StartupThreadOutcome {
    completed,         // the work ran to its end
    not_created,       // the thread could not be created with that stack
    ended_abnormally,  // the work ended with an exception
};

// Runs work on a new thread with a stack of stack_bytes and waits for it.
StartupThreadOutcome run_on_startup_thread(const std::function<void()>& work,
                                           std::size_t stack_bytes = kStartupThreadStackBytes);

}  // namespace velmo
