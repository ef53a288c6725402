/*
 * Keeps a sliding window of page ends; reaching kEndsThatStop within kSpan stops reloads
 * permanently.
 */
#include "host/page_restarts.h"

namespace velmo::host {

bool PageRestarts::page_ended(Clock::time_point now) {
    if (stopped_) return false;
    while (!ends_.empty() && now - ends_.front() >= kSpan) ends_.pop_front();
    ends_.push_back(now);
    if (ends_.size() >= kEndsThatStop) stopped_ = true;
    return !stopped_;
}

}  // namespace velmo::host
