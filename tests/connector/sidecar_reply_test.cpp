/*
 * Checks check_sidecar_provider_reply against a table of single-field changes to one baseline
 * reply. Only the baseline is accepted, and it comes back unchanged: its token counts sit at their
 * ceilings and it has no cost, currency, served revision or reported model. Every change in the
 * table is rejected with the connector_sidecar_response_invalid code.
 */
#include "connector/connector_invocation_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/json_reader.h"

namespace velmo {
namespace {

TEST(SidecarReplyTest, OnlyWhatTheSubscriptionPathCanKnowPasses) {
    // A fresh reply is built per case so no change leaks into the next row; the counts sit exactly
    // on the accepted ceilings of 1,000,000 input and 100,000 output tokens, so the two
    // over-by-one rows probe the boundary.
    const auto base = [] {
        ProviderReply reply;
        reply.content = *read_json(R"({"answer":"zero-rated"})");
        reply.input_tokens = 1'000'000;
        reply.output_tokens = 100'000;
        return reply;
    };
    struct Case {
        const char* name;
        std::function<void(ProviderReply&)> change;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"token ceilings", [](auto&) {}, true},
        {"input over", [](auto& r) { r.input_tokens = 1'000'001; }, false},
        {"output over", [](auto& r) { r.output_tokens = 100'001; }, false},
        {"cost known", [](auto& r) { r.cost_known = true; }, false},
        {"currency", [](auto& r) { r.currency = "EUR"; }, false},
        {"cost", [](auto& r) { r.estimated_customer_cost = 0.0; }, false},
        {"served revision", [](auto& r) { r.served_provider_model_revision = "gpt-6.1-sol"; }, false},
        {"reported model", [](auto& r) { r.provider_reported_model_identifier = "gpt-6.1-sol"; }, false},
        {"array content", [](auto& r) { r.content = Json::array(); }, false},
        {"null content", [](auto& r) { r.content = nullptr; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderReply reply = base();
        c.change(reply);
        const auto checked = check_sidecar_provider_reply(reply);
        if (c.passes) {
            ASSERT_TRUE(checked);
            // A passing reply compares equal to the input, so the check neither rewrites the
            // content nor adjusts the counts.
            EXPECT_EQ(*checked, reply);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), "connector_sidecar_response_invalid");
        }
    }
}

}  // namespace
}  // namespace velmo
