/*
 * Checks PageRestarts against a table of page-end times. Each case feeds its ends in order to a
 * fresh tracker and compares the reload answer given for each end. It then checks that the tracker
 * reports stopped exactly when the last answer was a refusal.
 */
#include "host/page_restarts.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmo::host {
namespace {

using namespace std::chrono_literals;

struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> ends;  // since the start of the run
    std::vector<bool> reloads;                    // the answer to each end
};

TEST(PageRestarts, TheThirdEndWithinAMinuteStopsTheReloadsForGood) {
    // The window is one minute, and an end exactly a minute old no longer counts. With ends at 0s,
    // 10s and 59.999s, the third end falls inside the window and is refused. With ends at 0s, 30s
    // and 60s, the first end has aged out by 60s, so only two ends count and the reload is
    // granted.
    const Case cases[] = {
        {"one end", {5s}, {true}},
        {"two ends at once", {5s, 5s}, {true, true}},
        {"the third end within a minute stops", {0s, 10s, 59'999ms}, {true, true, false}},
        {"three ends in a burst", {1s, 1'001ms, 1'002ms}, {true, true, false}},
        {"an end a minute old is forgotten", {0s, 30s, 60s}, {true, true, true}},
        {"a page that ran well earns its reloads back", {0s, 1s, 120s, 121s}, {true, true, true, true}},
        {"ends spread out never stop", {0s, 40s, 80s, 120s, 160s}, {true, true, true, true, true}},
        {"once stopped, later ends stay refused", {0s, 1s, 2s, 10min}, {true, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageRestarts restarts;
        // Starting an hour past the clock's zero keeps every end away from the default-constructed
        // time point.
        const auto start = PageRestarts::Clock::time_point{} + 1h;
        std::vector<bool> answers;
        for (const auto at : c.ends) answers.push_back(restarts.page_ended(start + at));
        EXPECT_EQ(answers, c.reloads);
        // A refusal is final, so the last answer alone decides stopped().
        EXPECT_EQ(restarts.stopped(), !c.reloads.back());
    }
}

}  // namespace
}  // namespace velmo::host
