/*
 * Parses the --journey option and keeps its outcome in a process-wide cell that is set at most
 * once and read from any thread without a lock.
 */
#include "shell/journey_argument.h"

#include <atomic>
#include <optional>

namespace velmo {
namespace {

// Published once with release order; the outcome is never freed, so readers
// on worker threads may keep the pointer for the life of the process.
std::atomic<const JourneyOutcome*> g_journey_argument{nullptr};

}  // namespace

JourneyOutcome parse_journey_option(std::span<const std::string> arguments) {
    std::optional<std::string> accepted;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != "--journey") continue;
        // A second --journey is an error even when the first value was valid, e.g. {"--journey",
        // "a", "--journey", "b"}. The ++i below steps over each accepted value, so a value is
        // never read as an option.
        if (accepted) return error_journey_argument_invalid();
        if (i + 1 == arguments.size()) return error_journey_argument_invalid();
        const std::string& value = arguments[++i];
        if (value.empty() || value.starts_with("--")) return error_journey_argument_invalid();
        accepted = value;
    }
    if (accepted) return *std::move(accepted);
    return JourneyNone{};
}

bool set_journey_argument(JourneyOutcome outcome) {
    // The outcome is allocated before the exchange, so the published pointer already refers to a
    // complete object. If another outcome was stored first, this copy is freed and the first one
    // stays.
    auto* stored = new JourneyOutcome(std::move(outcome));
    const JourneyOutcome* expected = nullptr;
    if (g_journey_argument.compare_exchange_strong(expected, stored, std::memory_order_acq_rel)) return true;
    delete stored;
    return false;
}

const JourneyOutcome* journey_argument() noexcept {
    return g_journey_argument.load(std::memory_order_acquire);
}

Result<bool> journey_mode_requested() {
    const JourneyOutcome* outcome = journey_argument();
    if (outcome == nullptr) return fail(error_journey_argument_unavailable());
    if (const auto* code = std::get_if<ErrorCode>(outcome)) return fail(*code);
    return std::holds_alternative<std::string>(*outcome);
}

}  // namespace velmo
