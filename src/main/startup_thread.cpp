/*
 * Runs one piece of work on a joinable pthread with a chosen stack size and blocks in
 * pthread_join, so the work may use the caller's locals; the result tells creation failure, normal
 * completion and an escaped exception apart.
 */
#include "main/startup_thread.h"

#include <pthread.h>

namespace velmo {
namespace {

struct StartupWork {
    const std::function<void()>* work;
    bool completed = false;
};

void* startup_thread_main(void* raw) {
    auto* state = static_cast<StartupWork*>(raw);
    ::pthread_setname_np(::pthread_self(), "velmo-startup");
    try {
        (*state->work)();
        // Reached only when work returns normally; any exception leaves it false, which the caller
        // reports as ended_abnormally.
        state->completed = true;
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

StartupThreadOutcome run_on_startup_thread(const std::function<void()>& work, std::size_t stack_bytes) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return StartupThreadOutcome::not_created;
    StartupWork state{&work};
    pthread_t thread;
    const bool created = ::pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                         ::pthread_create(&thread, &attributes, &startup_thread_main, &state) == 0;
    ::pthread_attr_destroy(&attributes);
    if (!created) return StartupThreadOutcome::not_created;
    if (::pthread_join(thread, nullptr) != 0) return StartupThreadOutcome::ended_abnormally;
    return state.completed ? StartupThreadOutcome::completed : StartupThreadOutcome::ended_abnormally;
}

}  // namespace velmo
