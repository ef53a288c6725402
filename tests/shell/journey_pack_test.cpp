// Recorded-journey packs: one valid pack generated here, then single changes
// to it, each expected to pass or to fail with its code; and the file checks
// on real files, links, folders, pipes and devices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "shell/journey_pack.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a 64-character digest of fill letters whose first two characters are the low and high hex
// digits of n. For example, n = 26 gives "a1" followed by 62 fills, so the boundary loop gets a
// distinct digest for each i.
std::string digest(char fill, int n = 0) {
    std::string text(64, fill);
    text[0] = "0123456789abcdef"[n % 16];
    text[1] = "0123456789abcdef"[(n / 16) % 16];
    return text;
}

// Dereferences the compiled-in configuration without a check; the deployment tests show it passes.
DeploymentConfig config() { return *deployment_config(); }

// A pack that passes every check; the ordinals are in a shuffled order.
Json valid_pack() {
    // The root's origin, authentication URL and key are copied from the compiled-in configuration,
    // because the binding cases refuse any difference from it.
    const DeploymentConfig deployment = config();
    Json boundaries = Json::array();
    for (int i = 0; i < 30; ++i) {
        // Ordinal (i * 7) % 30 + 1 visits every value from 1 to 30 once, because 7 and 30 share no
        // factor: i = 0, 1, 2, 5 give 1, 8, 15, 6. The codes alternate between the two accepted
        // names, the a and b digests keep source and current apart, and the note member is not
        // checked.
        boundaries.push_back(Json{{"ordinal", (i * 7) % 30 + 1},
                                  {"code", i % 2 ? "backend_feedback_contract_update"
                                                 : "backend_desktop_transport_and_semantic_feedback_contract_update"},
                                  {"source_normalized_request_sha256", digest('a', i)},
                                  {"current_request_sha256", digest('b', i)},
                                  {"note", "unchecked"}});
    }
    Json steps = Json::array();
    // Thirty steps, matching the thirty boundaries and the expected initial_model_step_count.
    for (int i = 0; i < 30; ++i) steps.push_back(Json{{"step", i}});
    // extra_root_member is unknown to the checks and is expected back unchanged with the pack.
    return Json{
        {"question", "Is VAT due on a sale of goods from Malta to Italy?"},
        {"connector_kind", "fake_local"},
        {"service_origin", deployment.serviceOrigin},
        {"supabase_url", deployment.supabaseUrl},
        {"supabase_anon_key", deployment.supabaseAnonKey},
        {"extra_root_member", Json{{"z", 1}, {"a", 2}}},
        {"recorded_pack",
         Json{{"steps", steps},
              {"pack_checksum_sha256", digest('c')},
              {"recording_sources", Json::array({"first"})},
              {"schema_version", "velmo-recorded-windows-journey-pack-v2"},
              {"evidence_class", "content_addressed_offline_regression"},
              {"certification_eligible", false},
              {"production_activation_eligible", false},
              {"journey_question", "Is VAT due on a sale of goods from Malta to Italy?"},
              {"regression_derivation",
               Json{{"schema_version", "velmo-recorded-regression-derivation-v1"},
                    {"source_response_evidence_class", "codex_subscription_development"},
                    {"source_pack_checksum_sha256", digest('d')},
                    {"request_set_checksum_sha256", digest('e')},
                    {"rebound_static_boundaries", boundaries}}},
              {"expected_result",
               Json{{"initial_model_step_count", 30},
                    {"targeted_repair_step_count", 0},
                    {"initial_answer_text_sha256", digest('f')},
                    {"final_answer_text_sha256", digest('f')}}}}},
    };
}

// These return references into the pack, so a mutation edits it in place.
Json& pack_of(Json& root) { return root["recorded_pack"]; }
Json& derivation_of(Json& root) { return root["recorded_pack"]["regression_derivation"]; }
Json& boundaries_of(Json& root) { return derivation_of(root)["rebound_static_boundaries"]; }
Json& expected_of(Json& root) { return root["recorded_pack"]["expected_result"]; }

// Each mutation is one edit applied to a fresh valid pack, together with the code the check must
// then give.
struct Mutation {
    const char* name;
    std::function<void(Json&)> change;
    const char* code;  // nullptr: the pack still passes
};

// Returned when the text or the shape of the pack is wrong.
const char* const kInvalid = "journey_config_invalid";
// Returned when the pack is well formed but breaks a binding rule or differs from this build's
// deployment.
const char* const kNotBound = "journey_config_not_build_bound";

const std::vector<Mutation>& mutations() {
    // The table shows the limits: questions up to 10,000 bytes, 1 to 100 recording sources, and
    // counts and ordinals only as plain integers. Digests must be lowercase 64-character hex.
    // Answer checksums must be both absent, both non-strings, or two equal strings.
    static const std::vector<Mutation> table = {
        {"unchanged", [](Json&) {}, nullptr},
        // Shape checks win over binding checks.
        {"root is an array", [](Json& r) { r = Json::array({r}); }, kInvalid},
        {"no question, wrong kind too", [](Json& r) { r.erase("question"); r["connector_kind"] = "openai_api"; }, kInvalid},
        {"question is a number", [](Json& r) { r["question"] = 7; }, kInvalid},
        {"recorded_pack is an array", [](Json& r) { r["recorded_pack"] = Json::array(); }, kInvalid},
        {"steps missing", [](Json& r) { pack_of(r).erase("steps"); }, kInvalid},
        {"pack checksum is a number, kind wrong too", [](Json& r) { pack_of(r)["pack_checksum_sha256"] = 1; r["connector_kind"] = "x"; }, kInvalid},
        // Binding checks.
        {"connector kind openai_api", [](Json& r) { r["connector_kind"] = "openai_api"; }, kNotBound},
        {"origin differs in letter case", [](Json& r) { r["service_origin"] = "https://API.velmo.test"; }, kNotBound},
        {"origin with a trailing slash", [](Json& r) { r["service_origin"] = r["service_origin"].get<std::string>() + "/"; }, kNotBound},
        {"auth key differs", [](Json& r) { r["supabase_anon_key"] = "sb_publishable_other"; }, kNotBound},
        {"auth url missing", [](Json& r) { r.erase("supabase_url"); }, kNotBound},
        {"derivation missing", [](Json& r) { pack_of(r).erase("regression_derivation"); }, kNotBound},
        {"boundaries are an object", [](Json& r) { derivation_of(r)["rebound_static_boundaries"] = Json::object(); }, kNotBound},
        {"recording sources missing", [](Json& r) { pack_of(r).erase("recording_sources"); }, kNotBound},
        {"expected result is null", [](Json& r) { pack_of(r)["expected_result"] = nullptr; }, kNotBound},
        {"other pack schema", [](Json& r) { pack_of(r)["schema_version"] = "velmo-recorded-windows-journey-pack-v1"; }, kNotBound},
        {"other evidence class", [](Json& r) { pack_of(r)["evidence_class"] = "live"; }, kNotBound},
        {"certification eligible", [](Json& r) { pack_of(r)["certification_eligible"] = true; }, kNotBound},
        {"activation eligibility as 0", [](Json& r) { pack_of(r)["production_activation_eligible"] = 0; }, kNotBound},
        {"journey question differs", [](Json& r) { pack_of(r)["journey_question"] = "Another question?"; }, kNotBound},
        {"empty question", [](Json& r) { r["question"] = ""; pack_of(r)["journey_question"] = ""; }, kNotBound},
        {"question of 10,000 bytes", [](Json& r) { r["question"] = std::string(10'000, 'q'); pack_of(r)["journey_question"] = std::string(10'000, 'q'); }, nullptr},
        {"question of 10,001 bytes", [](Json& r) { r["question"] = std::string(10'001, 'q'); pack_of(r)["journey_question"] = std::string(10'001, 'q'); }, kNotBound},
        {"historical adaptations null", [](Json& r) { pack_of(r)["historical_request_adaptations"] = nullptr; }, kNotBound},
        {"other derivation schema", [](Json& r) { derivation_of(r)["schema_version"] = "v2"; }, kNotBound},
        {"other source evidence", [](Json& r) { derivation_of(r)["source_response_evidence_class"] = "openai_api"; }, kNotBound},
        {"source pack checksum upper case", [](Json& r) { derivation_of(r)["source_pack_checksum_sha256"] = std::string(64, 'A'); }, kNotBound},
        {"request set checksum 63 chars", [](Json& r) { derivation_of(r)["request_set_checksum_sha256"] = std::string(63, 'a'); }, kNotBound},
        {"29 steps", [](Json& r) { pack_of(r)["steps"].erase(0); }, kNotBound},
        {"31 boundaries and 31 steps", [](Json& r) { pack_of(r)["steps"].push_back(1); boundaries_of(r).push_back(boundaries_of(r)[0]); }, kNotBound},
        {"no recording source", [](Json& r) { pack_of(r)["recording_sources"] = Json::array(); }, kNotBound},
        {"100 recording sources", [](Json& r) { pack_of(r)["recording_sources"] = Json(std::vector<int>(100, 1)); }, nullptr},
        {"101 recording sources", [](Json& r) { pack_of(r)["recording_sources"] = Json(std::vector<int>(101, 1)); }, kNotBound},
        {"step count 30.0", [](Json& r) { expected_of(r)["initial_model_step_count"] = 30.0; }, kNotBound},
        {"step count -30", [](Json& r) { expected_of(r)["initial_model_step_count"] = -30; }, kNotBound},
        {"repair count 1", [](Json& r) { expected_of(r)["targeted_repair_step_count"] = 1; }, kNotBound},
        {"answer checksums both absent", [](Json& r) { expected_of(r).erase("initial_answer_text_sha256"); expected_of(r).erase("final_answer_text_sha256"); }, nullptr},
        {"answer checksums both 7", [](Json& r) { expected_of(r)["initial_answer_text_sha256"] = 7; expected_of(r)["final_answer_text_sha256"] = 7; }, nullptr},
        {"answer checksum string and absent", [](Json& r) { expected_of(r).erase("final_answer_text_sha256"); }, kNotBound},
        {"answer checksums differ", [](Json& r) { expected_of(r)["final_answer_text_sha256"] = digest('0'); }, kNotBound},
        {"pack checksum not hex", [](Json& r) { pack_of(r)["pack_checksum_sha256"] = std::string(64, 'g'); }, kNotBound},
        {"ordinals 30 down to 1", [](Json& r) { for (int i = 0; i < 30; ++i) boundaries_of(r)[i]["ordinal"] = 30 - i; }, nullptr},
        {"ordinal repeated", [](Json& r) { boundaries_of(r)[5]["ordinal"] = boundaries_of(r)[4]["ordinal"]; }, kNotBound},
        {"ordinal 0", [](Json& r) { boundaries_of(r)[3]["ordinal"] = 0; }, kNotBound},
        {"ordinal 31", [](Json& r) { boundaries_of(r)[3]["ordinal"] = 31; }, kNotBound},
        {"ordinal 5.0", [](Json& r) { for (auto& b : boundaries_of(r)) if (b["ordinal"] == 5) b["ordinal"] = 5.0; }, kNotBound},
        {"boundary not an object", [](Json& r) { boundaries_of(r)[29] = "x"; }, kNotBound},
        {"unknown boundary code", [](Json& r) { boundaries_of(r)[2]["code"] = "backend_contract_update"; }, kNotBound},
        {"boundary code missing", [](Json& r) { boundaries_of(r)[2].erase("code"); }, kNotBound},
        {"boundary digests equal", [](Json& r) { boundaries_of(r)[7]["current_request_sha256"] = boundaries_of(r)[7]["source_normalized_request_sha256"]; }, kNotBound},
        {"boundary digest upper case", [](Json& r) { boundaries_of(r)[7]["current_request_sha256"] = std::string(64, 'B'); }, kNotBound},
    };
    return table;
}

TEST(RecordedPackCheck, SingleChangesToAValidPack) {
    for (const auto& mutation : mutations()) {
        SCOPED_TRACE(mutation.name);
        // Every mutation starts from its own copy of the valid pack, so no change leaks into the
        // next case.
        Json pack = valid_pack();
        mutation.change(pack);
        // Checked as the reader gives it, with its integers' written forms.
        const auto checked = check_recorded_pack(*read_json(write_json_record(pack)), config());
        if (mutation.code == nullptr) {
            // The error text is streamed only on failure, where it names the code that refused the
            // pack.
            EXPECT_TRUE(checked.has_value()) << checked.error().text();
        } else {
            // ASSERT returns from the test, so error() is never read from a passing result.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().text(), mutation.code);
        }
    }
}

class PackFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // One folder per process and test name, emptied before each test and removed after it.
        folder_ = fs::temp_directory_path() / ("velmo-pack-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Writes the bytes exactly and returns the path; writing the same name again replaces the
    // content, which the later tests use to edit pack.json.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    fs::path folder_;
};

// "passed" for any success, otherwise the error code.
std::string code_of(const Result<Json>& result) { return result ? std::string("passed") : result.error().text(); }

TEST_F(PackFiles, FileKindsSizesAndTexts) {
    // Pretty printed, keeping member order.
    const std::string text = write_json_pretty(valid_pack(), JsonMemberOrder::kept);
    ASSERT_LT(text.size(), kJourneyPackMaxBytes);
    // Trailing spaces bring the text to exactly kJourneyPackMaxBytes, which still passes; one more
    // byte is refused.
    const std::string padded = text + std::string(kJourneyPackMaxBytes - text.size(), ' ');
    const fs::path good = write("pack.json", text);
    fs::create_directory(folder_ / "folder");
    // A link to the good file is still refused, so the reader does not follow links.
    fs::create_symlink(good, folder_ / "link.json");
    fs::create_symlink(folder_ / "nowhere.json", folder_ / "dangling.json");
    // A pipe with no writer, which a plain read could wait on forever.
    ASSERT_EQ(::mkfifo((folder_ / "fifo.json").c_str(), 0600), 0);

    const struct {
        fs::path path;
        const char* code;
    } cases[] = {
        {good, "passed"},
        {write("padded.json", padded), "passed"},
        {write("over.json", padded + " "), kInvalid},
        {write("sparse-over.json", ""), nullptr},  // resized below
        {folder_ / "missing.json", "journey_config_unavailable"},
        {folder_ / "folder", kInvalid},
        {folder_ / "link.json", kInvalid},
        {folder_ / "dangling.json", kInvalid},
        {folder_ / "fifo.json", kInvalid},
        {"/dev/zero", kInvalid},
        {write("latin1.json", "{\"question\":\"caf\xe9\"}"), kInvalid},
        {write("duplicate.json", "{\"question\":\"a\",\"question\":\"b\"}"), kInvalid},
        {write("trailing.json", text + "\n{}"), kInvalid},
        {write("bom.json", "\xef\xbb\xbf" + text), kInvalid},
        {write("surrounded.json", "\n\t " + text + " \r\n"), "passed"},
        {write("empty.json", ""), kInvalid},
    };
    // A sparse file far over the cap is refused by its size, not read.
    fs::resize_file(folder_ / "sparse-over.json", std::uintmax_t{1} << 34);

    // Every file kind other than a regular file is refused as invalid, and only a missing path
    // gives journey_config_unavailable. The text must be UTF-8 without a BOM, with unique keys and
    // nothing but whitespace after the value. The sparse file, 1 << 34 bytes of holes, must be
    // refused by its size.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The journey argument carries the pack's path as a string.
        const JourneyOutcome outcome = c.path.string();
        // Each read runs on its own thread, so a file that blocks fails the
        // test instead of hanging it.
        auto read = std::async(std::launch::async, [&] { return journey_config_for(&outcome); });
        ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the read did not return";
        // A case with no code, the sparse file, expects kInvalid.
        EXPECT_EQ(code_of(read.get()), c.code ? c.code : kInvalid);
    }
}

TEST_F(PackFiles, APassingPackComesBackWholeAndIsReadAgainOnEveryCall) {
    Json pack = valid_pack();
    // Written in compact record form this time, unlike the pretty text above.
    const fs::path path = write("pack.json", write_json_record(pack));
    const JourneyOutcome outcome = path.string();
    const auto first = journey_config_for(&outcome);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // The returned JSON equals the whole pack, unknown members included.
    EXPECT_TRUE(json_equal(*first, pack));
    EXPECT_EQ((*first)["extra_root_member"], (Json{{"z", 1}, {"a", 2}}));

    // Nothing is cached: an edited pack is judged anew.
    pack["connector_kind"] = "openai_api";
    // Rewrites the same path with an edited connector kind.
    write("pack.json", write_json_record(pack));
    EXPECT_EQ(code_of(journey_config_for(&outcome)), kNotBound);
}

// The pack's integers as they are written in the file: only digits pass.
TEST_F(PackFiles, IntegersAreWrittenWithDigitsOnly) {
    // Strings go where the three integers belong, so their quoted forms can be found in the text
    // and replaced by number text such as -0 or 3e1.
    Json pack = valid_pack();
    expected_of(pack)["targeted_repair_step_count"] = "REPAIR";
    expected_of(pack)["initial_model_step_count"] = "STEPS";
    for (auto& boundary : boundaries_of(pack)) {
        // Only the boundary whose ordinal is 1 gets the string, so one replacement covers it.
        if (boundary["ordinal"] == 1) boundary["ordinal"] = "FIRST";
    }
    const std::string text = write_json_record(pack);
    const auto with = [&](const std::string& placeholder, const std::string& written) {
        std::string changed = text;
        // name.size() + 2 covers the quotes: "STEPS" with its quotes is 7 characters and becomes
        // 30. Only the name under test gets the written form; the other two get their valid
        // numbers.
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"REPAIR", "0"}, {"STEPS", "30"}, {"FIRST", "1"}})
            changed.replace(changed.find("\"" + name + "\""), name.size() + 2, name == placeholder ? written : value);
        return changed;
    };
    // The forms -0, 0.0, 0e0, 3e1 and 1.0 are valid JSON but not plain digits, so they are not
    // bound, while +0 and +30 are not JSON at all. 18446744073709551616 is 2^64 and
    // 18446744073709551646 is 2^64 + 30, which would read as 0 and 30 if the number wrapped modulo
    // 2^64.
    const struct {
        const char* placeholder;
        const char* written;
        const char* code;
    } cases[] = {
        {"REPAIR", "0", "passed"},
        {"REPAIR", "-0", kNotBound},
        {"REPAIR", "+0", kInvalid},  // not JSON
        {"REPAIR", "0.0", kNotBound},
        {"REPAIR", "0e0", kNotBound},
        {"REPAIR", "18446744073709551616", kNotBound},
        {"STEPS", "30", "passed"},
        {"STEPS", "3e1", kNotBound},
        {"STEPS", "30.0", kNotBound},
        {"STEPS", "+30", kInvalid},
        {"STEPS", "18446744073709551646", kNotBound},
        {"FIRST", "1", "passed"},
        {"FIRST", "1e0", kNotBound},
        {"FIRST", "1.0", kNotBound},
        {"FIRST", "-1", kNotBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.placeholder) + " written " + c.written);
        // Each case rewrites pack.json from the unchanged text.
        const JourneyOutcome outcome = write("pack.json", with(c.placeholder, c.written)).string();
        EXPECT_EQ(code_of(journey_config_for(&outcome)), c.code);
    }
}

TEST(JourneyConfig, StatesOfTheJourneyArgument) {
    // No journey argument at all gives journey_argument_unavailable, distinct from a malformed
    // one.
    EXPECT_EQ(code_of(journey_config_for(nullptr)), "journey_argument_unavailable");
    const JourneyOutcome invalid = error_journey_argument_invalid();
    EXPECT_EQ(code_of(journey_config_for(&invalid)), "journey_argument_invalid");
    const JourneyOutcome none = JourneyNone{};
    const auto answer = journey_config_for(&none);
    ASSERT_TRUE(answer.has_value());
    // With no journey requested, the call succeeds with a null JSON value rather than a pack.
    EXPECT_TRUE(answer->is_null());
}

}  // namespace
}  // namespace velmo
