/*
 * Checks reading and writing of ProviderReply, an eight-member record of content, two token
 * counts, two optional model names, a cost flag, an optional cost and an optional currency.
 * provider_reply_to_json writes an object in declaration order with absent optionals as null, and
 * provider_reply_from_bytes reads text in either object or positional eight-element array form.
 * parse_provider_reply_object and parse_provider_reply_array each take an already parsed value of
 * one form, while parse_provider_reply takes either. model_revision_matches decides whether a
 * reported identifier is the requested one, alone or followed by a valid calendar date.
 */
#include "turn_types/provider_reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json_reader.h"

namespace velmo {
namespace {

// Smallest valid reply: the four required members set and every optional left empty, which is what
// the reader yields when optionals are absent.
ProviderReply required_only() {
    ProviderReply reply;
    reply.content = Json::object();
    reply.input_tokens = 1;
    reply.output_tokens = 2;
    reply.cost_known = false;
    return reply;
}

// Every member set with edge values: the largest 64-bit input count, zero output, non-ASCII text
// and unsorted nested keys, so round trips exercise ordering and range.
ProviderReply fully_set() {
    ProviderReply reply;
    reply.content = *read_json(R"({"z":[1,2.5,"é"],"a":{"y":null,"b":true}})");
    // This is 2^64 − 1; the reader table shows that one more is refused.
    reply.input_tokens = 18446744073709551615ull;
    reply.output_tokens = 0;
    reply.served_provider_model_revision = "gpt-6.1-sol-2026-01-15";
    reply.provider_reported_model_identifier = "gpt-6.1-sol";
    reply.cost_known = true;
    reply.estimated_customer_cost = 0.25;
    reply.currency = "EUR";
    return reply;
}

TEST(ProviderReplyTest, ObjectWithRequiredMembersOnlyReadsOptionalsAsAbsent) {
    auto reply = provider_reply_from_bytes(R"({"content":{},"input_tokens":1,"output_tokens":2,"cost_known":false})");
    ASSERT_TRUE(reply) << reply.error();
    // Equality with required_only shows that absent optionals read the same as never-set ones.
    EXPECT_EQ(*reply, required_only());
    EXPECT_FALSE(reply->served_provider_model_revision);
    EXPECT_FALSE(reply->provider_reported_model_identifier);
    EXPECT_FALSE(reply->estimated_customer_cost);
    EXPECT_FALSE(reply->currency);
}

TEST(ProviderReplyTest, WritesEightMembersInDeclarationOrderAndReadsBack) {
    std::string text = provider_reply_to_json(required_only());
    // Absent optionals are written as explicit null, so this object carries all eight members in
    // declaration order.
    EXPECT_EQ(text,
              R"({"content":{},"input_tokens":1,"output_tokens":2,"served_provider_model_revision":null,)"
              R"("provider_reported_model_identifier":null,"cost_known":false,"estimated_customer_cost":null,"currency":null})");
    auto back = provider_reply_from_bytes(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, required_only());
}

TEST(ProviderReplyTest, FullReplyRoundTripsThroughBothFormsAndTheValue) {
    ProviderReply reply = fully_set();
    std::string text = provider_reply_to_json(reply);
    // Content members come out sorted; the record keeps its own order.
    EXPECT_EQ(text,
              "{\"content\":{\"a\":{\"b\":true,\"y\":null},\"z\":[1,2.5,\"\xc3\xa9\"]},"
              "\"input_tokens\":18446744073709551615,\"output_tokens\":0,"
              "\"served_provider_model_revision\":\"gpt-6.1-sol-2026-01-15\","
              "\"provider_reported_model_identifier\":\"gpt-6.1-sol\",\"cost_known\":true,"
              "\"estimated_customer_cost\":0.25,\"currency\":\"EUR\"}");
    auto from_object = provider_reply_from_bytes(text);
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(*from_object, reply);

    Json value = provider_reply_to_value(reply);
    auto from_value = parse_provider_reply_object(value);
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, reply);

    Json array = Json::array();
    // The array form is positional, so this only reproduces the reply if the value's members
    // iterate in declaration order.
    for (auto& [key, member] : value.items()) array.push_back(member);
    auto from_array = parse_provider_reply_array(array);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, reply);
}

TEST(ProviderReplyTest, NonFiniteCostIsWrittenAsNull) {
    ProviderReply reply = required_only();
    // An infinite cost has no JSON number form, so both the text and the value writers emit null
    // even with cost_known true.
    reply.cost_known = true;
    reply.estimated_customer_cost = std::numeric_limits<double>::infinity();
    EXPECT_NE(provider_reply_to_json(reply).find("\"estimated_customer_cost\":null"), std::string::npos);
    EXPECT_TRUE(provider_reply_to_value(reply)["estimated_customer_cost"].is_null());
}

// One reader case: a label for failure messages, the input text and whether it must parse.
struct ReadCase {
    const char* name;
    std::string text;
    bool accepted;
};

TEST(ProviderReplyTest, ReaderTable) {
    // The four required members; cases append optionals or trailing text to it.
    const std::string base = R"("content":{},"input_tokens":1,"output_tokens":2,"cost_known":false)";
    // Accepted shapes show member order is free, content may be any JSON value including null,
    // optionals may be null and cost may be an integer. Refused shapes show counts must be plain
    // non-negative integers within 64 bits, cost_known must be a boolean, members may not repeat
    // or be unknown, optionals keep their types, arrays need exactly eight slots, and only white
    // space may follow the value.
    const std::vector<ReadCase> cases = {
        {"object, members in another order", R"({"cost_known":true,"output_tokens":2,"input_tokens":1,"content":null})", true},
        {"content may be any value", R"({"content":[1,"x"],"input_tokens":0,"output_tokens":0,"cost_known":false})", true},
        {"optionals given as null", "{" + base + R"(,"currency":null,"estimated_customer_cost":null,"served_provider_model_revision":null,"provider_reported_model_identifier":null})", true},
        {"trailing white space", "{" + base + "} \t\r\n", true},
        {"largest count", R"({"content":{},"input_tokens":18446744073709551615,"output_tokens":2,"cost_known":false})", true},
        {"cost as integer", "{" + base + R"(,"estimated_customer_cost":3})", true},
        {"array of eight", R"([{},1,2,null,null,false,null,null])", true},
        {"array with every slot set", R"([{"a":1},1,2,"r","m",true,1.5,"EUR"])", true},
        {"missing cost_known", R"({"content":{},"input_tokens":1,"output_tokens":2})", false},
        {"missing content", R"({"input_tokens":1,"output_tokens":2,"cost_known":false})", false},
        {"missing input_tokens", R"({"content":{},"output_tokens":2,"cost_known":false})", false},
        {"ninth member", "{" + base + R"(,"model":"gpt-6.1-sol"})", false},
        {"repeated member", R"({"content":{},"content":{},"input_tokens":1,"output_tokens":2,"cost_known":false})", false},
        {"negative count", R"({"content":{},"input_tokens":-1,"output_tokens":2,"cost_known":false})", false},
        {"count with fraction", R"({"content":{},"input_tokens":1.0,"output_tokens":2,"cost_known":false})", false},
        {"count with exponent", R"({"content":{},"input_tokens":1,"output_tokens":2e0,"cost_known":false})", false},
        {"count above 64 bits", R"({"content":{},"input_tokens":18446744073709551616,"output_tokens":2,"cost_known":false})", false},
        {"count as text", R"({"content":{},"input_tokens":"1","output_tokens":2,"cost_known":false})", false},
        {"cost_known as number", R"({"content":{},"input_tokens":1,"output_tokens":2,"cost_known":0})", false},
        {"cost_known null", R"({"content":{},"input_tokens":1,"output_tokens":2,"cost_known":null})", false},
        {"cost as text", "{" + base + R"(,"estimated_customer_cost":"3"})", false},
        {"revision as number", "{" + base + R"(,"served_provider_model_revision":5})", false},
        {"currency as boolean", "{" + base + R"(,"currency":true})", false},
        {"array of seven", R"([{},1,2,null,null,false,null])", false},
        {"array of nine", R"([{},1,2,null,null,false,null,null,null])", false},
        {"array with a wrong type", R"([{},1,2,null,null,"false",null,null])", false},
        {"a string", R"("reply")", false},
        {"null", "null", false},
        {"text after the value", "{" + base + "} x", false},
        {"not JSON", "{" + base, false},
    };
    for (const auto& c : cases) {
        auto reply = provider_reply_from_bytes(c.text);
        // When parsing fails its error text is added, which shows why an accepted case was
        // refused.
        EXPECT_EQ(reply.has_value(), c.accepted) << c.name << (reply ? "" : ": " + reply.error());
    }
}

TEST(ProviderReplyTest, IntegerCostReadsAsDouble) {
    auto reply = provider_reply_from_bytes(R"({"content":{},"input_tokens":1,"output_tokens":2,"cost_known":true,"estimated_customer_cost":3})");
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->estimated_customer_cost);
    EXPECT_EQ(*reply->estimated_customer_cost, 3.0);
    // Integer 3 is stored as 3.0 and written back with a decimal point, so the written form shows
    // the member's floating type.
    EXPECT_NE(provider_reply_to_json(*reply).find("\"estimated_customer_cost\":3.0,"), std::string::npos);
}

TEST(ProviderReplyTest, NestingLimit) {
    // Content is depth opening brackets followed by depth closing ones; the record object adds one
    // level around it.
    auto nested = [](int depth) {
        std::string content(depth, '[');
        content += std::string(depth, ']');
        return R"({"content":)" + content + R"(,"input_tokens":1,"output_tokens":2,"cost_known":false})";
    };
    EXPECT_TRUE(provider_reply_from_bytes(nested(126)));  // 127 levels with the record itself
    // One bracket more than the accepted case passes the nesting limit and is refused.
    EXPECT_FALSE(provider_reply_from_bytes(nested(127)));
}

// Both values are built directly, bypassing provider_reply_from_bytes, to check the parsed-value
// readers on their own.
TEST(ProviderReplyTest, ParsedValueReadersTakeOnlyTheirForm) {
    Json object = provider_reply_to_value(required_only());
    Json array = Json::parse(R"([{},1,2,null,null,false,null,null])");
    EXPECT_TRUE(parse_provider_reply_object(object));
    EXPECT_FALSE(parse_provider_reply_array(object));
    EXPECT_TRUE(parse_provider_reply_array(array));
    EXPECT_FALSE(parse_provider_reply_object(array));
    EXPECT_TRUE(parse_provider_reply(object));
    EXPECT_TRUE(parse_provider_reply(array));
    // A string is neither form, so the combined reader refuses it too.
    EXPECT_FALSE(parse_provider_reply(Json("x")));
}

TEST(ModelRevisionMatchesTest, DateSuffixTable) {
    struct Case {
        const char* reported;
        bool matches;
    };
    // Matches are the exact identifier, or it followed by a hyphen and a zero-padded
    // year-month-day date that exists. Year zero, month 00 or 13, day 00, a 31st day in a 30-day
    // month, and a leap day outside leap years fail; century years are leap only when divisible by
    // 400. Missing padding, other separators, trailing text, a prefix or a case change also fail.
    const std::vector<Case> cases = {
        {"gpt-6.1-sol", true},
        {"gpt-6.1-sol-2024-02-29", true},
        {"gpt-6.1-sol-2000-02-29", true},
        {"gpt-6.1-sol-0001-01-01", true},
        {"gpt-6.1-sol-9999-12-31", true},
        {"gpt-6.1-sol-2026-04-30", true},
        {"gpt-6.1-sol-2026-02-29", false},
        {"gpt-6.1-sol-2100-02-29", false},
        {"gpt-6.1-sol-0000-01-01", false},
        {"gpt-6.1-sol-2026-13-01", false},
        {"gpt-6.1-sol-2026-04-31", false},
        {"gpt-6.1-sol-2026-00-10", false},
        {"gpt-6.1-sol-2026-01-00", false},
        {"gpt-6.1-sol-20260101", false},
        {"gpt-6.1-sol-2026-1-01", false},
        {"gpt-6.1-sol-2026-01-1a", false},
        {"gpt-6.1-sol_2026-01-01", false},
        {"gpt-6.1-sol-2026-01-01x", false},
        {"gpt-6.1-sol-mini", false},
        {"GPT-6.1-SOL", false},
        {"gpt-6.1", false},
        {"xgpt-6.1-sol", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model_revision_matches("gpt-6.1-sol", c.reported), c.matches) << c.reported;
    }
}

}  // namespace
}  // namespace velmo
