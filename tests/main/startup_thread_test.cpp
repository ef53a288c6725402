/*
 * Checks run_on_startup_thread. The work must run on a thread other than the caller's with at
 * least the configured stack. The returned outcome must tell apart completion, a thrown exception
 * and a thread that could not be created.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "main/startup_thread.h"

namespace velmo {
namespace {

TEST(StartupThread, RunsTheWorkOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = ::pthread_self();
    const auto outcome = run_on_startup_thread([&] {
        pthread_attr_t attributes;
        // pthread_getattr_np reads the running thread's actual attributes. An assertion failing
        // inside the lambda returns only from the lambda.
        ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
        ::pthread_attr_getstacksize(&attributes, &stack);
        ::pthread_attr_destroy(&attributes);
        other_thread = !::pthread_equal(caller, ::pthread_self());
    });
    EXPECT_EQ(outcome, StartupThreadOutcome::completed);
    EXPECT_TRUE(other_thread);
    // The comparison is at least rather than equal, since the system may round the requested size
    // up.
    EXPECT_GE(stack, kStartupThreadStackBytes);
    EXPECT_EQ(kStartupThreadStackBytes, 8388608u);
}

TEST(StartupThread, ReportsAnAbnormalEndAndAThreadThatCannotStart) {
    EXPECT_EQ(run_on_startup_thread([] { throw std::runtime_error("context failed"); }),
              StartupThreadOutcome::ended_abnormally);
    bool ran = false;
    // No address space holds a stack this large.
    EXPECT_EQ(run_on_startup_thread([&] { ran = true; }, std::size_t{1} << 62), StartupThreadOutcome::not_created);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmo
