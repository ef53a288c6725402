#include "common/json_reader.h"
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>

namespace velmo {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_mixed(std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
        if (i % 2) {
            open += "[";
            close = "]" + close;
        } else {
            open += "{\"k\":";
            close = "}" + close;
        }
    }
    return open + "1" + close;
}

TEST(JsonReader, KeepsNumberKindsByTheirWrittenForm) {
    struct Case {
        const char* text;
        Json::value_t kind;
        const char* written;  // what the writer gives back
    };
    const Case cases[] = {
        {"30", Json::value_t::number_unsigned, "30"},
        {"30.0", Json::value_t::number_float, "30.0"},
        {"3e1", Json::value_t::number_float, "30.0"},
        {"3E+1", Json::value_t::number_float, "30.0"},
        {"-30", Json::value_t::number_integer, "-30"},
        {"1e2", Json::value_t::number_float, "100.0"},
        {"100", Json::value_t::number_unsigned, "100"},
        {"0", Json::value_t::number_unsigned, "0"},
        {"-0", Json::value_t::number_integer, "0"},
        {"-0.0", Json::value_t::number_float, "-0.0"},
        {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
        {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
        {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
        {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
        {"1e-400", Json::value_t::number_float, "0.0"},
        {"-1e-400", Json::value_t::number_float, "-0.0"},
        {"0.1", Json::value_t::number_float, "0.1"},
        {"1.7976931348623157e308", Json::value_t::number_float, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error().message;
        EXPECT_EQ(value->type(), c.kind) << c.text;
        EXPECT_EQ(write_json_sorted(*value), c.written) << c.text;
    }
}

TEST(JsonReader, RefusesWhatIsNotOneStrictJsonText) {
    struct Case {
        std::string text;
        JsonReadErrorKind kind;
    };
    const Case cases[] = {
        // numbers that do not fit a finite binary64, and non-JSON numbers
        {"1e400", JsonReadErrorKind::number_too_large},
        {"-1e400", JsonReadErrorKind::number_too_large},
        {"[1, 1e309]", JsonReadErrorKind::number_too_large},
        {"1" + std::string(400, '0'), JsonReadErrorKind::number_too_large},
        {"NaN", JsonReadErrorKind::syntax},
        {"Infinity", JsonReadErrorKind::syntax},
        {"-Infinity", JsonReadErrorKind::syntax},
        {"01", JsonReadErrorKind::syntax},
        {"1.", JsonReadErrorKind::syntax},
        {".5", JsonReadErrorKind::syntax},
        {"+1", JsonReadErrorKind::syntax},
        // unpaired surrogate escapes
        {R"("\ud800")", JsonReadErrorKind::invalid_string},
        {R"("\ud800x")", JsonReadErrorKind::invalid_string},
        {R"("\ud800\u0041")", JsonReadErrorKind::invalid_string},
        {R"("\udc00")", JsonReadErrorKind::invalid_string},
        {R"("\udc00\ud800")", JsonReadErrorKind::invalid_string},
        {R"("\udbff\udbff")", JsonReadErrorKind::invalid_string},
        {R"({"\ud800":1})", JsonReadErrorKind::invalid_string},
        // invalid UTF-8: overlong, encoded surrogate, above U+10FFFF, cut,
        // stray continuation, bytes that never occur
        {"\"\xC0\xAF\"", JsonReadErrorKind::invalid_string},
        {"\"\xE0\x80\xAF\"", JsonReadErrorKind::invalid_string},
        {"\"\xED\xA0\x80\"", JsonReadErrorKind::invalid_string},
        {"\"\xF4\x90\x80\x80\"", JsonReadErrorKind::invalid_string},
        {"\"\xE2\x82\"", JsonReadErrorKind::invalid_string},
        {"\"\x80\"", JsonReadErrorKind::invalid_string},
        {"\"\xFF\"", JsonReadErrorKind::invalid_string},
        {"{\"\xC3\":1}", JsonReadErrorKind::invalid_string},
        // raw control characters and unknown escapes
        {"\"a\tb\"", JsonReadErrorKind::invalid_string},
        {std::string("\"\0\"", 3), JsonReadErrorKind::syntax},
        {R"("\x41")", JsonReadErrorKind::invalid_string},
        {R"("\u12")", JsonReadErrorKind::invalid_string},
        // anything but white space after the value
        {"[1] x", JsonReadErrorKind::syntax},
        {"{} {}", JsonReadErrorKind::syntax},
        {"1 2", JsonReadErrorKind::syntax},
        {"{}\f", JsonReadErrorKind::syntax},
        {std::string("{}\0", 3), JsonReadErrorKind::syntax},
        {std::string("{}\0{}", 5), JsonReadErrorKind::syntax},
        {"null\xC2\xA0", JsonReadErrorKind::syntax},
        // no byte order mark, comments or trailing commas
        {"\xEF\xBB\xBF{}", JsonReadErrorKind::syntax},
        {"// note\n1", JsonReadErrorKind::syntax},
        {"[1,]", JsonReadErrorKind::syntax},
        {"{\"a\":1,}", JsonReadErrorKind::syntax},
        {"{'a':1}", JsonReadErrorKind::syntax},
        // nothing, or not all of it
        {"", JsonReadErrorKind::syntax},
        {" \n", JsonReadErrorKind::syntax},
        {"[", JsonReadErrorKind::syntax},
        {"{\"a\"", JsonReadErrorKind::syntax},
        {"tru", JsonReadErrorKind::syntax},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(value.error().kind, c.kind) << c.text << ": " << value.error().message;
        EXPECT_FALSE(value.error().message.empty());
    }
}

TEST(JsonReader, AcceptsPairedSurrogatesAndWhiteSpaceAround) {
    auto value = read_json(" \t\r\n [\"\\ud83d\\ude00\", \"\xF0\x9F\x98\x80\", \"\\u00e9\"] \t\r\n");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ((*value)[0], "\xF0\x9F\x98\x80");
    EXPECT_EQ((*value)[1], "\xF0\x9F\x98\x80");
    EXPECT_EQ((*value)[2], "\xC3\xA9");

    auto nul = read_json(R"("a\u0000b")");
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->get_ref<const std::string&>(), std::string("a\0b", 3));
    EXPECT_EQ(write_json_sorted(*nul), R"("a\u0000b")");
}

TEST(JsonReader, DuplicateMembersAreRefusedOrTheLastWins) {
    // The last case has more members than the linear search covers, so the
    // repeated name is found through the index.
    std::string large = "{";
    for (int i = 0; i < 40; ++i) large += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    large += "\"m3\":\"again\"}";
    struct Case {
        std::string text;
        const char* last_wins;  // sorted text with keep_last
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"a":1,"b":2,"a":{"c":3}})", R"({"a":{"c":3},"b":2})"},
        {R"([{"x":{"y":1,"y":[1]}}])", R"([{"x":{"y":[1]}}])"},
        {R"({"\u0061":1,"a":2})", R"({"a":2})"},
        {large, nullptr},
    };
    for (const auto& c : cases) {
        auto refused = read_json(c.text);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().kind, JsonReadErrorKind::duplicate_member) << c.text;

        auto kept = read_json(c.text, {.duplicate_members = JsonDuplicateMembers::keep_last});
        ASSERT_TRUE(kept) << c.text << ": " << kept.error().message;
        if (c.last_wins) {
            EXPECT_EQ(write_json_sorted(*kept), c.last_wins);
        }
    }
    auto kept = read_json(large, {.duplicate_members = JsonDuplicateMembers::keep_last});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 40u);
    EXPECT_EQ((*kept)["m3"], "again");
    // The repeated member stays where it first appeared.
    EXPECT_EQ(std::next(kept->begin(), 3).key(), "m3");

    // Equal names in different objects are not repeated members.
    EXPECT_TRUE(read_json(R"({"a":{"a":1},"b":{"a":2}})"));
}

// A call's arguments keep the last of a repeated member and say where the
// repeats were, so that a record argument can refuse them.
TEST(JsonReader, CallArgumentsListWhereAMemberWasRepeated) {
    using Repeats = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* text;
        Repeats repeats;  // object pointer, name
    } cases[] = {
        {R"({"a":1,"b":2})", {}},
        {R"({"a":1,"a":2,"a":3})", {{"", "a"}}},
        {R"({"x":{"a":1,"a":2},"y":[0,{"k":1},{"k":1,"k":2}]})", {{"/x", "a"}, {"/y/2", "k"}}},
        {R"({"a/b~":{"c":1,"c":1}})", {{"/a~1b~0", "c"}}},
        // A repeat inside a value that a later occurrence replaced is gone
        // with that value; one inside the value that is kept counts.
        {R"({"x":{"a":1,"a":2},"x":{}})", {{"", "x"}}},
        {R"({"x":{},"x":{"a":1,"a":2}})", {{"", "x"}, {"/x", "a"}}},
        // Listed in the order first met again; a third occurrence drops what
        // the second one's value held; repeats in replaced values at any
        // depth go, also those already dropped once further in.
        {R"({"a":1,"b":{"c":1,"c":1},"a":2,"b":{"d":1,"d":1}})", {{"", "a"}, {"", "b"}, {"/b", "d"}}},
        {R"({"x":{"a":1,"a":1},"x":{"b":1,"b":1},"x":{},"y":{"c":1,"c":1}})", {{"", "x"}, {"/y", "c"}}},
        {R"({"x":{"y":{"a":1,"a":1},"y":{"a":1,"a":1}},"x":{"y":{"b":1,"b":1}}})", {{"", "x"}, {"/x/y", "b"}}},
        {R"({"x":[{"a":1,"a":1},{"a":1,"a":1}],"x":[{"a":1,"a":1}],"z":[{"e":1,"e":1}]})",
         {{"", "x"}, {"/x/0", "a"}, {"/z/0", "e"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<RepeatedMember> repeated;
        const auto value = read_call_arguments_json(c.text, &repeated);
        ASSERT_TRUE(value);
        Repeats found;
        for (const auto& member : repeated) found.emplace_back(member.object, member.name);
        EXPECT_EQ(found, c.repeats);
        // Each listed object is found in the value read, by its own address.
        for (const auto& member : repeated) {
            const RepeatedMemberLookup lookup(*value, "", repeated);
            const auto& object = member.object.empty() ? *value : value->at(nlohmann::json::json_pointer(member.object));
            ASSERT_NE(lookup.in(object), nullptr);
        }
    }
    // Past the linear search of small objects: 40 members, each given twice
    // and the first 10 three times, each value repeating "k". A name is
    // listed where it was first met again; the "k" inside a value goes with
    // that value and comes again, at the end, with the value that replaced it.
    {
        std::string text = "{";
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < (round == 2 ? 10 : 40); ++i)
                text += (text.size() > 1 ? ",\"m" : "\"m") + std::to_string(i) + "\":{\"k\":1,\"k\":2}";
        }
        text += "}";
        Repeats expected;
        for (int i = 0; i < 40; ++i) {
            expected.emplace_back("", "m" + std::to_string(i));
            if (i >= 10) expected.emplace_back("/m" + std::to_string(i), "k");
        }
        for (int i = 0; i < 10; ++i) expected.emplace_back("/m" + std::to_string(i), "k");
        std::vector<RepeatedMember> repeated;
        ASSERT_TRUE(read_call_arguments_json(text, &repeated));
        Repeats found;
        for (const auto& member : repeated) found.emplace_back(member.object, member.name);
        EXPECT_EQ(found, expected);
    }
    // Looked up inside one argument: only that argument's objects.
    std::vector<RepeatedMember> repeated;
    const auto value = read_call_arguments_json(R"({"r":{"a":1,"a":2,"v":{"b":1,"b":1}},"s":{"c":1,"c":2}})", &repeated);
    const RepeatedMemberLookup lookup((*value)["r"], "/r", repeated);
    EXPECT_EQ(*lookup.in((*value)["r"]), "a");
    EXPECT_EQ(*lookup.in((*value)["r"]["v"]), "b");
    EXPECT_EQ(lookup.in((*value)["s"]), nullptr);
}

TEST(JsonReader, KeepsMemberOrderAsRead) {
    auto value = read_json(R"({"b":1,"a":2,"c":{"z":1,"y":2}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(write_json_record(*value), R"({"b":1,"a":2,"c":{"z":1,"y":2}})");
}

TEST(JsonReader, NestingIsCappedAt127Levels) {
    EXPECT_TRUE(read_json(nested_arrays(kJsonMaxDepth)));
    EXPECT_TRUE(read_json(nested_mixed(kJsonMaxDepth)));
    for (const std::string& text : {nested_arrays(kJsonMaxDepth + 1), nested_mixed(kJsonMaxDepth + 1),
                                    nested_arrays(100000)}) {
        auto value = read_json(text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().kind, JsonReadErrorKind::too_deep);
    }
    // Siblings do not add up: only nesting counts.
    std::string wide = "[";
    for (int i = 0; i < 1000; ++i) wide += nested_arrays(kJsonMaxDepth - 1) + ",";
    wide += "1]";
    EXPECT_TRUE(read_json(wide));

    EXPECT_TRUE(read_json(nested_arrays(3), {.max_depth = 3}));
    EXPECT_FALSE(read_json(nested_arrays(4), {.max_depth = 3}));
    EXPECT_TRUE(read_json("1", {.max_depth = 0}));
    EXPECT_FALSE(read_json("[]", {.max_depth = 0}));
}

TEST(JsonReader, ManyMembersReadInLinearTime) {
    // 200,000 distinct members: a quadratic repeated-name search would take
    // minutes here.
    std::string text = "{";
    for (int i = 0; i < 200000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    text += "}";
    auto value = read_json(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), 200000u);
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

TEST(JsonReader, MutatedTextsNeverEscapeAsExceptionsAndReadBackStable) {
    // Byte-level mutations of a few seed texts: every outcome is a value or an
    // error, and whatever reads writes a text that reads back to an equal
    // value and the same text again.
    const std::string seeds[] = {
        R"({"a":[1,-2,3.5,1e-7,true,false,null,"x\u00e9\ud83d\ude00"],"b":{"c":"d\n","e":[]}})",
        "[\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\",18446744073709551615,-9223372036854775808,0.00001]",
        R"({"k":{"k":{"k":[[[{"z":1,"y":2}]]]}}})",
    };
    const char inserts[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', ' ', 'u', '\x80', '\xC3',
                            '\xED', '\xF0', '\0'};
    std::uint64_t state = 0x853c49e6748fea9bULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int read_ok = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string text = seeds[next() % 3];
        for (int m = 0, n = static_cast<int>(next() % 3) + 1; m < n && !text.empty(); ++m) {
            const std::size_t at = next() % text.size();
            switch (next() % 3) {
                case 0: text[at] = inserts[next() % sizeof inserts]; break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), inserts[next() % sizeof inserts]); break;
                default: text.erase(at, 1); break;
            }
        }
        for (auto duplicates : {JsonDuplicateMembers::refuse, JsonDuplicateMembers::keep_last}) {
            std::expected<Json, JsonReadError> value = std::unexpected(JsonReadError{});
            ASSERT_NO_THROW(value = read_json(text, {.duplicate_members = duplicates})) << text;
            if (!value) continue;
            ++read_ok;
            auto written = write_json(*value, {});
            ASSERT_TRUE(written) << text;
            auto again = read_json(*written);
            ASSERT_TRUE(again) << *written;
            EXPECT_TRUE(json_equal(*value, *again)) << text;
            EXPECT_EQ(*write_json(*again, {}), *written) << text;
        }
    }
    // The mutations leave a fair share of texts readable, so the round trip
    // above is exercised.
    EXPECT_GT(read_ok, 1000);
}

// Shortened white space reads as the original: the same value, or the same
// kind of error, for texts whose white space sits between tokens, inside
// strings (kept), next to escaped quotation marks and inside broken texts.
TEST(JsonReader, CollapsedWhiteSpaceReadsTheSame) {
    const std::string pad(40, ' ');
    const std::string texts[] = {
        " { \"a\" :\t[ 1 ,\r\n 2.5 ] , \"b\" : \"x  y\\\"  z\" }  ",
        "[\"\\\\\"," + pad + "\"  \\\"  \"]" + pad,
        pad + "{\"q\":\"" + pad + "\"}" + pad + "\n\t\r",
        "1 2",
        "[1" + pad + "2]",
        "tr ue",
        "{\"a\":\"unterminated " + pad,
        "{\"a\":\"raw\nline\"}",
        "[\"escape at the end\\",
        pad,
        "",
        "{\"a\":1,\"a\":2}",
        std::string(200, '[') + std::string(200, ']'),
        "\xEF\xBB\xBF{}",
        "[1,\x01]",
    };
    for (const std::string& text : texts) {
        const std::string collapsed = collapse_json_white_space(text);
        EXPECT_LE(collapsed.size(), text.size());
        const auto original = read_json(text);
        const auto shortened = read_json(collapsed);
        ASSERT_EQ(original.has_value(), shortened.has_value()) << text;
        if (original) {
            EXPECT_EQ(*original, *shortened) << text;
        } else {
            EXPECT_EQ(original.error().kind, shortened.error().kind) << text;
        }
    }
    EXPECT_EQ(collapse_json_white_space(" [ 1 ,\n\n 2 ]" + pad), " [ 1 , 2 ] ");
    // Long runs mixing spaces with other white space, ending anywhere.
    EXPECT_EQ(collapse_json_white_space("[1,\n" + std::string(100, ' ') + "\t" + std::string(33, ' ') + "2]"), "[1, 2]");
    EXPECT_EQ(collapse_json_white_space("{} \n" + std::string(70, ' ')), "{} ");
    EXPECT_EQ(collapse_json_white_space("{\"a  \\\"  b\":  1}"), "{\"a  \\\"  b\": 1}");
}

}  // namespace
}  // namespace velmo
