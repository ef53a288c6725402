// The "--journey" option and the JourneyArgument cell as the page reads it.
#include <gtest/gtest.h>

#include "host/memory_host.h"
#include "main/invoke_dispatcher.h"
#include "shell/journey_argument.h"

namespace velmo {
namespace {

TEST(JourneyOption, EveryFormOfTheOption) {
    const JourneyOutcome none = JourneyNone{};
    const JourneyOutcome invalid = error_journey_argument_invalid();
    struct Case {
        std::vector<std::string> arguments;
        JourneyOutcome expected;
    };
    const Case cases[] = {
        {{}, none},
        {{"--other", "pack.json"}, none},
        {{"--journey", "pack.json"}, std::string("pack.json")},
        {{"--journey"}, invalid},
        {{"--journey", ""}, invalid},
        {{"--journey", "--other"}, invalid},
        {{"--journey", "--"}, invalid},
        {{"--journey", "-x"}, std::string("-x")},
        {{"--journey", "-"}, std::string("-")},
        {{"--journey", "a", "--journey", "b"}, invalid},
        {{"--journey", "a", "--journey"}, invalid},
        {{"--journey", "--journey"}, invalid},
        {{"--journey=a"}, none},
        {{"--JOURNEY", "a"}, none},
        {{"--Journey", "a"}, none},
        {{"--journey", "a", "b", "--other"}, std::string("a")},
        // The value is consumed, never read as an option itself.
        {{"x", "--journey", "-journey", "y"}, std::string("-journey")},
        // Bytes are kept as delivered: no conversion or trimming.
        {{"--journey", " p\xff\xfe.json "}, std::string(" p\xff\xfe.json ")},
        // An error stops the walk: a later valid option does not repair it.
        {{"--journey", "", "--journey", "b"}, invalid},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.arguments) label += "[" + a + "]";
        SCOPED_TRACE(label);
        EXPECT_EQ(parse_journey_option(c.arguments), c.expected);
    }
    EXPECT_FALSE(is_journey_mode(none));
    EXPECT_TRUE(is_journey_mode(invalid));
    EXPECT_TRUE(is_journey_mode(JourneyOutcome(std::string("p"))));
}

host::ReplyRecord ask_journey_mode() {
    return host::deliver_call(&invoke_dispatcher, "journey_mode_requested", nlohmann::json::object(),
                              std::make_shared<host::MemoryApplication>())
        ->get();
}

// The cell is set once per process, so one test walks it from unset to set;
// the none and accepted-value answers are checked through the command tool,
// which sets the cell from its own command line.
TEST(JourneyArgumentCell, UnsetThenSetOnceThroughTheDispatcher) {
    ASSERT_EQ(journey_argument(), nullptr) << "no other test in this program may set the cell";
    auto reply = ask_journey_mode();
    EXPECT_EQ(reply.state, host::ReplyRecord::State::rejected);
    EXPECT_EQ(reply.text, R"("journey_argument_unavailable")");

    EXPECT_TRUE(set_journey_argument(parse_journey_option(std::vector<std::string>{"--journey"})));
    reply = ask_journey_mode();
    EXPECT_EQ(reply.state, host::ReplyRecord::State::rejected);
    EXPECT_EQ(reply.text, R"("journey_argument_invalid")");

    // A second outcome is discarded.
    EXPECT_FALSE(set_journey_argument(JourneyNone{}));
    EXPECT_EQ(ask_journey_mode().text, R"("journey_argument_invalid")");
    ASSERT_NE(journey_argument(), nullptr);
    EXPECT_TRUE(is_journey_mode(*journey_argument()));
}

}  // namespace
}  // namespace velmo
