#pragma once
// When the window's page may be loaded again after its web process ended
// abnormally. A page whose process keeps dying is not reloaded without end:
// the third end within a minute stops the reloads for the rest of the run.
// Ends older than a minute are forgotten, so a page that has run well for a
// while earns its reloads back.

#include <chrono>
#include <cstddef>
#include <deque>

namespace velmo::host {

class PageRestarts {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kEndsThatStop = 3;
    static constexpr Clock::duration kSpan = std::chrono::seconds(60);

    // Records an end of the page's process at `now`; true when the page may
    // be loaded again. Once it has answered false it answers false for good.
    bool page_ended(Clock::time_point now);

    bool stopped() const { return stopped_; }
    // The ends recorded within the span before the last one (itself included).
    std::size_t recent_ends() const { return ends_.size(); }

private:
    std::deque<Clock::time_point> ends_;
    bool stopped_ = false;
};

}  // namespace velmo::host
