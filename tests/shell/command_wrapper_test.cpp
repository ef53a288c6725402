// The command wrappers: argument readers, reading order, reply forms and the
// one-answer guarantee, exercised through wrappers around probe bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/async_runtime.h"
#include "host/memory_host.h"
#include "shell/command_wrapper.h"

namespace velmo::shell {
namespace {

using host::ReplyRecord;
using namespace std::chrono_literals;

// What the probe body last received, plus how many times it has run; run_probe resets it before
// each call so body_ran can tell whether the wrapper reached the body.
struct Seen {
    std::string text;
    std::optional<std::string> optional_text;
    Json value;
    bool flag = false;
    std::uint32_t number = 0;
    int calls = 0;
};
Seen g_seen;

Result<std::string> probe(const std::string& text, const std::optional<std::string>& optional_text, const Json& value,
                          bool flag, std::uint32_t number) {
    // calls is carried forward from the previous value, so after a reset a single run leaves it at
    // 1.
    g_seen = Seen{text, optional_text, value, flag, number, g_seen.calls + 1};
    return std::string("ran");
}

// The listed names are the JSON keys read for the body's parameters, in order: "text" feeds the
// first string, "maybe" the optional, and so on; this order decides which failure is reported
// first.
constexpr CommandEntry kProbe = sync_command<"probe", &probe, "text", "maybe", "value", "flag", "number">();

struct Outcome {
    ReplyRecord reply;
    bool body_ran;
};

// Builds a call against an in-memory application, runs the wrapper synchronously and takes the
// recorded reply; body_ran is true only if the body ran exactly once.
Outcome run_probe(std::variant<nlohmann::json, host::RawPayload> arguments) {
    g_seen = Seen{};
    auto prepared = host::make_call("probe", std::move(arguments), std::make_shared<host::MemoryApplication>());
    kProbe.run(PendingCall(std::move(prepared.call)));
    return Outcome{prepared.slot->get(), g_seen.calls == 1};
}

nlohmann::json base_arguments() {
    return nlohmann::json{{"text", "t"}, {"maybe", "m"}, {"value", 1}, {"flag", true}, {"number", 7}};
}

// Calling the host's formatter with no reason leaves the part of the message that names the
// command and key, which a real refusal is expected to start with.
std::string argument_error_prefix(const std::string& command, const std::string& key) {
    // The host's text for this key and command, up to its reason.
    std::string text = nlohmann::json::parse(host::argument_error_text(command, key, "")).get<std::string>();
    return text;
}

// A reply names a key when it was rejected and its text is a JSON string starting with that key's
// prefix; a resolved reply or a non-string text counts as not naming it.
bool names_key(const ReplyRecord& reply, const std::string& command, const std::string& key) {
    if (reply.state != ReplyRecord::State::rejected) return false;
    const auto text = nlohmann::json::parse(reply.text);
    return text.is_string() && text.get<std::string>().starts_with(argument_error_prefix(command, key));
}

TEST(CommandArguments, EachTypeAcceptsAndRefusesAsItsRulesSay) {
    struct Case {
        const char* label;
        const char* key;
        const char* json;  // nullptr: the key is removed
        const char* refused_key;  // nullptr: the body runs
    };
    // Each case changes one key of the base arguments. A zero-length string is still a string; the
    // optional accepts absence and null but not a number; a JSON value accepts null but not
    // absence; the u32 reader takes 0 to 4294967295 written as plain integers only, so 1.0 and 1e0
    // are refused although they equal whole numbers.
    const Case cases[] = {
        {"string empty", "text", R"("")", nullptr},
        {"string number", "text", "42", "text"},
        {"string null", "text", "null", "text"},
        {"string missing", "text", nullptr, "text"},
        {"optional missing", "maybe", nullptr, nullptr},
        {"optional null", "maybe", "null", nullptr},
        {"optional number", "maybe", "5", "maybe"},
        {"json null", "value", "null", nullptr},
        {"json object", "value", R"({"b":1,"a":[1.0]})", nullptr},
        {"json missing", "value", nullptr, "value"},
        {"bool false", "flag", "false", nullptr},
        {"bool text", "flag", R"("true")", "flag"},
        {"bool number", "flag", "1", "flag"},
        {"bool null", "flag", "null", "flag"},
        {"u32 zero", "number", "0", nullptr},
        {"u32 max", "number", "4294967295", nullptr},
        {"u32 above max", "number", "4294967296", "number"},
        {"u32 negative", "number", "-1", "number"},
        {"u32 fraction", "number", "1.5", "number"},
        {"u32 whole with fraction", "number", "1.0", "number"},
        {"u32 exponent", "number", "1e0", "number"},
        {"u32 text", "number", R"("1")", "number"},
        {"u32 null", "number", "null", "number"},
        {"u32 missing", "number", nullptr, "number"},
        {"u32 huge", "number", "18446744073709551616", "number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto arguments = base_arguments();
        if (c.json == nullptr) {
            arguments.erase(c.key);
        } else {
            arguments[c.key] = nlohmann::json::parse(c.json);
        }
        const auto outcome = run_probe(arguments);
        if (c.refused_key == nullptr) {
            EXPECT_TRUE(outcome.body_ran);
            EXPECT_EQ(outcome.reply.state, ReplyRecord::State::resolved);
            EXPECT_EQ(outcome.reply.text, R"("ran")");
        } else {
            EXPECT_FALSE(outcome.body_ran);
            EXPECT_TRUE(names_key(outcome.reply, "probe", c.refused_key)) << outcome.reply.text;
        }
        // Accepted or refused, each call gets exactly one answer.
        EXPECT_EQ(outcome.reply.answers, 1);
    }
}

TEST(CommandArguments, ValuesReachTheBodyUnchanged) {
    auto arguments = base_arguments();
    // 4294967295 is the largest u32; it must arrive intact rather than wrapped or refused.
    arguments["number"] = 4294967295u;
    arguments["value"] = nlohmann::json::parse(R"({"z":1,"a":{"y":1.0,"b":null}})");
    arguments.erase("maybe");
    // "Text" differs from "text" only in case and must not replace it; the body still sees "t".
    arguments["Text"] = "a key in another case is another key";
    const auto outcome = run_probe(arguments);
    ASSERT_TRUE(outcome.body_ran);
    EXPECT_EQ(g_seen.text, "t");
    EXPECT_FALSE(g_seen.optional_text.has_value());
    EXPECT_EQ(g_seen.number, 4294967295u);
    EXPECT_TRUE(g_seen.flag);
    // The nested 1.0 stays a float and 1 stays an integer, so the JSON reader keeps each number's
    // kind.
    EXPECT_TRUE(g_seen.value["a"]["y"].is_number_float());
    EXPECT_TRUE(g_seen.value["z"].is_number_integer());

    // Present but holding no characters is distinct from missing: the optional then holds a value.
    arguments["maybe"] = "";
    ASSERT_TRUE(run_probe(arguments).body_ran);
    ASSERT_TRUE(g_seen.optional_text.has_value());
    EXPECT_EQ(*g_seen.optional_text, "");
}

// Builds depth opening brackets followed by as many closing ones; depth 2 gives [[]].
nlohmann::json nested_arrays(std::size_t depth) {
    return nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
}

TEST(CommandArguments, JsonValuesNestedPastTheReadersLimitAreRefusedWithoutExhaustingTheStack) {
    // Depth 127 passes and 128 is refused, which pins the limit exactly; 300000 checks that the
    // refusal comes without recursing that deep.
    for (const auto& [depth, accepted] : std::vector<std::pair<std::size_t, bool>>{{127, true}, {128, false}, {300000, false}}) {
        SCOPED_TRACE(depth);
        auto arguments = base_arguments();
        arguments["value"] = nested_arrays(depth);
        const auto outcome = run_probe(std::move(arguments));
        EXPECT_EQ(outcome.body_ran, accepted);
        if (!accepted) {
            EXPECT_TRUE(names_key(outcome.reply, "probe", "value")) << outcome.reply.text;
        }
    }
}

// Keys are read in the order listed in sync_command, so with both flag and text missing, text
// (listed first) is reported.
TEST(CommandArguments, ReadingStopsAtTheFirstFailureInListedOrder) {
    // Two keys missing: the first listed is named.
    auto arguments = base_arguments();
    arguments.erase("flag");
    arguments.erase("text");
    auto outcome = run_probe(arguments);
    EXPECT_TRUE(names_key(outcome.reply, "probe", "text")) << outcome.reply.text;

    // A later bad key after an earlier bad one: still the earlier.
    arguments = base_arguments();
    // number -1 would be refused too, but value comes before number in the list, so the missing
    // value is what is named.
    arguments["number"] = -1;
    arguments["value"].clear();
    arguments.erase("value");
    outcome = run_probe(arguments);
    EXPECT_TRUE(names_key(outcome.reply, "probe", "value")) << outcome.reply.text;
}

// A raw payload, even of "{}", and any JSON that is not an object leave no keys to read, so the
// first listed key, text, is reported.
TEST(CommandArguments, ARawPayloadOrANonObjectFailsTheFirstKey) {
    for (const auto& arguments : std::vector<std::variant<nlohmann::json, host::RawPayload>>{
             host::RawPayload{'{', '}'}, nlohmann::json::array(), nlohmann::json(nullptr), nlohmann::json("text")}) {
        const auto outcome = run_probe(arguments);
        EXPECT_FALSE(outcome.body_ran);
        EXPECT_TRUE(names_key(outcome.reply, "probe", "text")) << outcome.reply.text;
    }
}

// Host-supplied handles: the application from the call, a channel from the
// page's reference.
std::shared_ptr<host::ProgressChannel> g_channel;
std::shared_ptr<host::Application> g_app;
// The parameters come from two places: the application is the one the call was made with, and the
// channel is looked up from the page's reference; sending on it lets the test check which channel
// was resolved.
Status take_handles(const std::shared_ptr<host::Application>& app, std::shared_ptr<host::ProgressChannel> channel) {
    g_app = app;
    g_channel = std::move(channel);
    g_channel->send(R"({"started":true})");
    return {};
}
constexpr CommandEntry kHandles = sync_command<"handles", &take_handles, "app", "onProgress">();

TEST(CommandArguments, ApplicationHandleComesFromTheHostAndChannelsFromReferences) {
    auto app = std::make_shared<host::MemoryApplication>();
    // The key app is never looked at, even when the page sends one.
    auto prepared = host::make_call("handles", nlohmann::json{{"app", 5}, {"onProgress", {{"channel", 9}}}}, app);
    kHandles.run(PendingCall(std::move(prepared.call)));
    EXPECT_EQ(prepared.slot->get().text, "null");
    EXPECT_EQ(g_app.get(), app.get());
    EXPECT_EQ(app->channel(9)->messages(), std::vector<std::string>{R"({"started":true})"});

    // Only an object of the form {"channel": n} with a usable id counts as a reference; null, a
    // bare number, a negative id or a wrong key are each refused under onProgress.
    for (const char* reference : {"null", "9", R"({"channel":-1})", R"({"chan":9})"}) {
        SCOPED_TRACE(reference);
        auto refused = host::make_call("handles", nlohmann::json{{"onProgress", nlohmann::json::parse(reference)}}, app);
        kHandles.run(PendingCall(std::move(refused.call)));
        EXPECT_TRUE(names_key(refused.slot->get(), "handles", "onProgress")) << refused.slot->get().text;
    }
}

// Result forms.
Result<Json> json_value() {
    return Json::parse(R"({"z":{"é":1,"z":2,"A":3},"a":[{"y":1.0,"b":"x"}],"m":100.0})");
}
Result<JsonRecord> record_value() {
    Json record = Json::object();
    record["serviceOrigin"] = "https://s";
    record["supabaseUrl"] = "https://u";
    record["supabaseAnonKey"] = "k";
    return JsonRecord{record};
}
Result<std::string> bad_utf8() { return std::string("a\xff" "b"); }
Result<std::optional<std::string>> nothing_stored() { return std::nullopt; }
Result<std::uint64_t> big_counter() { return 18446744073709551615ull; }
Result<bool> yes() { return true; }
Status failing() { return fail(error_export_failed()); }
Status succeeding() { return {}; }

// Instantiates a command with no argument keys around Body, so only the result conversion is under
// test; the call carries no application.
template <auto Body>
ReplyRecord run_body() {
    constexpr CommandEntry entry = sync_command<"form", Body>();
    auto prepared = host::make_call("form", nlohmann::json::object(), nullptr);
    entry.run(PendingCall(std::move(prepared.call)));
    return prepared.slot->get();
}

TEST(CommandResults, EachKindHasItsCompactForm) {
    // Keys of a parsed JSON value come out sorted by their bytes, so "é" follows "z", and 1.0 and
    // 100.0 keep their decimal point.
    EXPECT_EQ(run_body<&json_value>().text, R"({"a":[{"b":"x","y":1.0}],"m":100.0,"z":{"A":3,"z":2,"é":1}})");
    // A JsonRecord keeps insertion order: sorted, supabaseAnonKey would precede supabaseUrl.
    EXPECT_EQ(run_body<&record_value>().text,
              R"({"serviceOrigin":"https://s","supabaseUrl":"https://u","supabaseAnonKey":"k"})");
    // The invalid byte is replaced by U+FFFD, encoded as EF BF BD, instead of failing the reply.
    EXPECT_EQ(run_body<&bad_utf8>().text, "\"a\xef\xbf\xbd" "b\"");
    EXPECT_EQ(run_body<&nothing_stored>().text, "null");
    // The largest u64 is written as an exact integer, with no loss of precision.
    EXPECT_EQ(run_body<&big_counter>().text, "18446744073709551615");
    EXPECT_EQ(run_body<&yes>().text, "true");
    // A succeeding Status and an empty optional both answer null; a failing one is rejected with
    // its error code as a JSON string.
    EXPECT_EQ(run_body<&succeeding>().text, "null");
    const auto failed = run_body<&failing>();
    EXPECT_EQ(failed.state, ReplyRecord::State::rejected);
    EXPECT_EQ(failed.text, R"("export_failed")");
}

// One answer per call.
Result<std::string> throwing() { throw std::runtime_error("body fault"); }

// A body that throws never answers by itself, so the guard rejects with the unanswered text, once;
// a PendingCall that goes out of scope unanswered is rejected the same way.
TEST(ReplyOnceGuard, ACallEndingWithoutAnAnswerIsRejectedOnce) {
    const auto thrown = run_body<&throwing>();
    EXPECT_EQ(thrown.state, ReplyRecord::State::rejected);
    EXPECT_EQ(thrown.text, unanswered_text("form"));
    EXPECT_EQ(thrown.answers, 1);

    auto dropped = host::make_call("dropped", nlohmann::json::object(), nullptr);
    { PendingCall call(std::move(dropped.call)); }
    EXPECT_EQ(dropped.slot->get().state, ReplyRecord::State::rejected);
    EXPECT_EQ(dropped.slot->get().text, unanswered_text("dropped"));
}

// The first answer wins: later resolve or reject calls return false and change nothing, and
// neither the moved-from nor the moved-to call answers again when its scope ends.
TEST(ReplyOnceGuard, ASecondAnswerIsDropped) {
    auto prepared = host::make_call("twice", nlohmann::json::object(), nullptr);
    {
        PendingCall call(std::move(prepared.call));
        EXPECT_TRUE(call.reply.resolve("1"));
        EXPECT_FALSE(call.reply.reject(R"("late")"));
        EXPECT_FALSE(call.reply.resolve("2"));
        PendingCall moved(std::move(call));  // moving on does not answer again
    }
    const auto record = prepared.slot->get();
    EXPECT_EQ(record.state, ReplyRecord::State::resolved);
    EXPECT_EQ(record.text, "1");
    EXPECT_EQ(record.answers, 1);
}

// Asynchronous commands: the task reads its own arguments and answers from a worker.
asio::awaitable<Result<std::string>> report_thread(std::string tag) {
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return tag + ":" + id.str();
}
asio::awaitable<Result<std::string>> throwing_task(std::string) {
    throw std::runtime_error("task fault");
    co_return std::string();
}
constexpr CommandEntry kThread = async_command<"which_thread", &report_thread, "tag">();
constexpr CommandEntry kThrowingTask = async_command<"throwing_task", &throwing_task, "tag">();

// Unlike run_body, this starts the command's task detached and returns at once; callers must wait
// on the slot, with a timeout, before reading it.
std::shared_ptr<host::ReplySlot> start(const CommandEntry& entry, nlohmann::json arguments) {
    auto prepared = host::make_call(std::string(entry.name), std::move(arguments), nullptr);
    spawn_detached(entry.task(PendingCall(std::move(prepared.call))));
    return prepared.slot;
}

// The reply text embeds the id of the thread the task ran on, which must differ from the test
// thread's. A missing tag is refused as in synchronous commands, and a throwing task is rejected
// exactly once.
TEST(AsyncCommands, AnswerFromAWorkerThread) {
    auto slot = start(kThread, nlohmann::json{{"tag", "x"}});
    ASSERT_TRUE(slot->wait(10s));
    std::ostringstream main_id;
    main_id << std::this_thread::get_id();
    const auto text = nlohmann::json::parse(slot->get().text).get<std::string>();
    EXPECT_TRUE(text.starts_with("x:"));
    EXPECT_NE(text, "x:" + main_id.str());

    auto missing = start(kThread, nlohmann::json::object());
    ASSERT_TRUE(missing->wait(10s));
    EXPECT_TRUE(names_key(missing->get(), "which_thread", "tag")) << missing->get().text;

    auto thrown = start(kThrowingTask, nlohmann::json{{"tag", "x"}});
    ASSERT_TRUE(thrown->wait(10s));
    EXPECT_EQ(thrown->get().text, unanswered_text("throwing_task"));
    EXPECT_EQ(thrown->get().answers, 1);
}

// Two tasks started one after the other run at the same time: each waits
// until the other has begun.
std::mutex g_meet_mutex;
std::condition_variable g_meet;
int g_arrived = 0;
// Each task counts itself in and waits up to 10 seconds for the count to reach 2; it resolves true
// only if the other task arrived meanwhile, which cannot happen if the tasks run one after the
// other.
asio::awaitable<Result<bool>> meet(std::string) {
    std::unique_lock lock(g_meet_mutex);
    ++g_arrived;
    g_meet.notify_all();
    co_return g_meet.wait_for(lock, 10s, [] { return g_arrived >= 2; });
}
constexpr CommandEntry kMeet = async_command<"meet", &meet, "tag">();

TEST(AsyncCommands, TasksRunConcurrently) {
    // The meeting needs both tasks running at once, so the test is skipped on a single logical
    // processor.
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one logical processor";
    auto first = start(kMeet, nlohmann::json{{"tag", "1"}});
    auto second = start(kMeet, nlohmann::json{{"tag", "2"}});
    ASSERT_TRUE(first->wait(20s));
    ASSERT_TRUE(second->wait(20s));
    EXPECT_EQ(first->get().text, "true");
    EXPECT_EQ(second->get().text, "true");
}

}  // namespace
}  // namespace velmo::shell
