// The turn checks: a turn's outcome (accepted, or the code it is refused
// with) depends on its meaning only, not on member order or layout: the same
// value read again from its canonical text gets the same outcome, and an
// accepted turn is accepted again.

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "customer_turn/customer_turn_contract.h"
#include "customer_turn/question_advisor_turn_contract.h"
#include "fuzz_check.h"

using namespace velmo;

namespace {

std::string outcome(const Status& status) { return status ? std::string("ok") : status.error().text(); }

void check_stable(const Json& turn, const Json& canonical) {
    for (std::string_view kind : {"openai_api", "codex_subscription", "fake_local"}) {
        VELMO_FUZZ_CHECK(outcome(validate_customer_turn(kind, turn)) == outcome(validate_customer_turn(kind, canonical)));
        VELMO_FUZZ_CHECK(outcome(validate_question_advisor_turn(kind, turn)) ==
                         outcome(validate_question_advisor_turn(kind, canonical)));
    }
    VELMO_FUZZ_CHECK(outcome(check_question_advisor_turn(turn)) == outcome(check_question_advisor_turn(canonical)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto turn = read_json(fuzz_text(data, size));
    if (!turn) return 0;
    auto canonical = read_json(write_json_sorted(*turn));
    VELMO_FUZZ_CHECK(canonical.has_value());
    check_stable(*turn, *canonical);
    return 0;
}
