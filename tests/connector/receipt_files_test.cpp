// Capability receipts and security alarm records: the sidecar receipt's
// checks, and the files the writers leave under a scratch local data folder.
#include "connector/capability_receipt.h"
#include "connector/capability_check.h"
#include "connector/security_alarm.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/sha256.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Points XDG_DATA_HOME at a fresh folder for each test, so receipt and alarm writers place their
// files in scratch space; the prior value is restored in TearDown.
class ScratchDataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests apart; remove_all
        // clears anything already present at that path.
        scratch_ = fs::temp_directory_path() /
                   ("velmo-receipts-" + std::to_string(getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
        // The string from getenv may be invalidated by setenv, so it is copied into saved_ before
        // the variable is overwritten.
        const char* old = std::getenv("XDG_DATA_HOME");
        if (old) saved_ = old;
        ::setenv("XDG_DATA_HOME", scratch_.c_str(), 1);
    }
    void TearDown() override {
        // With no prior value the variable is unset rather than set empty, so later tests see the
        // environment as it was.
        if (saved_) {
            ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        fs::remove_all(scratch_);
    }
    // Lists entries under scratch/VELMO/<folder>, where the tests expect writers to put files; a
    // folder not yet created gives an empty list rather than an error.
    std::vector<fs::path> files(const char* folder) const {
        std::vector<fs::path> found;
        const fs::path dir = scratch_ / "VELMO" / folder;
        if (!fs::exists(dir)) return found;
        for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
        return found;
    }
    static std::string read_all(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path scratch_;
    std::optional<std::string> saved_;
};

// A receipt valid for gpt-6.1-sol at reference assurance; each case below changes one member.
// extra_member is absent from the expected checked output further down, so unknown members are
// dropped.
Json sidecar_receipt() {
    return *read_json(R"({
      "schema_version": "velmo-codex-capability-receipt-v2",
      "runtime_transport": "customer_app_server",
      "requested_model_identifier": "gpt-6.1-sol",
      "provider_reported_model_identifier": null,
      "tool_action_count": 3,
      "input_tokens": 120,
      "output_tokens": 9,
      "outcome": "passed",
      "sdk_version": "0.42.1+linux.x64",
      "codex_version": "codex-cli 0.42.1",
      "started_at": "2026-12-14T10:00:00.000Z",
      "completed_at": "2026-12-14T10:00:01.500Z",
      "request_contract_sha256": "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789",
      "extra_member": "dropped"
    })");
}

TEST(CapabilityReceiptTest, SidecarReceiptChecks) {
    struct Case {
        const char* name;
        const char* member;
        Json value;  // discarded: remove the member
        bool passes;
    };
    // A discarded value never comes from parsing, so it serves as the marker for removing the
    // member.
    const Json discarded = Json(Json::value_t::discarded);
    // Counts must be non-negative integers, and 5.0 fails because it is stored as a float; tokens
    // must stay below 2^53, so 9007199254740991 passes and 9007199254740992 fails. The reported
    // identifier must be present and null. Versions must be non-empty, at most 50 bytes, without
    // slash or non-ASCII bytes, and not the word unavailable. The contract hash must be exactly 64
    // hex digits in either case.
    const std::vector<Case> cases = {
        {"count -1", "tool_action_count", -1, false},
        {"count 2.5", "tool_action_count", 2.5, false},
        {"count 5.0", "tool_action_count", 5.0, false},
        {"tokens 2^53-1", "input_tokens", 9'007'199'254'740'991ull, true},
        {"tokens 2^53", "input_tokens", 9'007'199'254'740'992ull, false},
        {"reported missing", "provider_reported_model_identifier", discarded, false},
        {"reported text", "provider_reported_model_identifier", "gpt-6.1-sol", false},
        {"sdk unavailable", "sdk_version", "unavailable", false},
        {"sdk 50 bytes", "sdk_version", std::string(50, '1'), true},
        {"sdk 51 bytes", "sdk_version", std::string(51, '1'), false},
        {"sdk slash", "sdk_version", "0.42/1", false},
        {"sdk non-ASCII letter", "sdk_version", "v\xc3\xa9", false},
        {"codex empty", "codex_version", "", false},
        {"started 65 bytes", "started_at", std::string(65, '1'), false},
        {"sha 63", "request_contract_sha256", std::string(63, 'a'), false},
        {"sha 65", "request_contract_sha256", std::string(65, 'a'), false},
        {"sha not hex", "request_contract_sha256", std::string(63, 'a') + "g", false},
        {"other model", "requested_model_identifier", "gpt-6-astra", false},
        {"schema v1", "schema_version", "velmo-codex-capability-receipt-v1", false},
        {"outcome", "outcome", "failed", false},
        {"transport", "runtime_transport", "stdio", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json document = sidecar_receipt();
        if (c.value.is_discarded()) {
            document.erase(c.member);
        } else {
            document[c.member] = c.value;
        }
        // Any member failure gives the post-validation code; only the non-object document further
        // down gives the sidecar response code.
        const auto receipt = check_codex_capability_receipt(document, "gpt-6.1-sol", "reference");
        if (c.passes) {
            EXPECT_TRUE(receipt);
        } else {
            ASSERT_FALSE(receipt);
            EXPECT_EQ(receipt.error(), "connector_capability_post_validation_failed");
        }
    }
    EXPECT_EQ(check_codex_capability_receipt(Json::array(), "gpt-6.1-sol", "reference").error(),
              "connector_sidecar_response_invalid");
    // An empty object is still an object, so it fails member checks rather than the shape check.
    EXPECT_EQ(check_codex_capability_receipt(Json::object(), "gpt-6.1-sol", "reference").error(),
              "connector_capability_post_validation_failed");

    // The checked receipt gains its own schema, connector kind, app version and the assurance
    // passed in, and keeps the hash in its original mixed case.
    const auto receipt = check_codex_capability_receipt(sidecar_receipt(), "gpt-6.1-sol", "reference");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(write_json_sorted(*receipt),
              R"({"app_version":"0.1.43","codex_version":"codex-cli 0.42.1","completed_at":"2026-12-14T10:00:01.500Z",)"
              R"("connector_kind":"codex_subscription","input_tokens":120,"model_assurance":"reference",)"
              R"("outcome":"passed","output_tokens":9,"provider_reported_model_identifier":null,)"
              R"("request_contract_sha256":"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789",)"
              R"("requested_model_identifier":"gpt-6.1-sol","runtime_transport":"customer_app_server",)"
              R"("schema_version":"velmo-capability-receipt-v1","sdk_version":"0.42.1+linux.x64",)"
              R"("started_at":"2026-12-14T10:00:00.000Z","tool_action_count":3})");
}

TEST_F(ScratchDataFolder, ReceiptFileHoldsWhatIsReturned) {
    // The written file must equal the returned value pretty-printed with sorted members and no
    // final newline.
    const auto stored = write_capability_receipt(openai_capability_receipt("gpt-6.1-sol", "reference", "gpt-6.1-sol",
                                                                           1000, 2000));
    ASSERT_TRUE(stored) << stored.error().text();
    const auto written = files("capability-receipts");
    ASSERT_EQ(written.size(), 1u);
    const std::string id = (*stored)["receipt_id"].get<std::string>();
    EXPECT_EQ(written[0].filename(), id + ".json");
    // The id is digits, the connector kind and 16 lowercase hex characters, which are the first 16
    // of the payload hash checked below.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]+-openai_api-[0-9a-f]{16}")));
    const std::string text = read_all(written[0]);
    EXPECT_EQ(text, write_json_pretty(*stored, JsonMemberOrder::sorted));
    EXPECT_NE(text.back(), '\n');

    Json payload = *read_json(text);
    const std::string sum = payload["receipt_payload_sha256"].get<std::string>();
    // The hash covers the payload without the id and without the hash itself, written with sorted
    // members.
    payload.erase("receipt_id");
    payload.erase("receipt_payload_sha256");
    EXPECT_EQ(sum, sha256_hex(write_json_sorted(payload)));
    EXPECT_EQ(id.substr(id.size() - 16), sum.substr(0, 16));
    // The request contract hash is taken over the request line sent for this model.
    EXPECT_EQ(payload["request_contract_sha256"], sha256_hex(std::string("GET /v1/models/gpt-6.1-sol")));
    // No .tmp file remains beside the written receipt.
    EXPECT_FALSE(fs::exists(written[0].string() + ".tmp"));
}

TEST_F(ScratchDataFolder, ReceiptSizeAndKindLimits) {
    // {"connector_kind":"openai_api","pad":"..."}: 40 bytes around the padding.
    const auto receipt_of_size = [](std::size_t total) {
        Json receipt = Json::object();
        receipt["connector_kind"] = "openai_api";
        // Precondition: total must be at least 40, the bytes outside the padding.
        receipt["pad"] = std::string(total - 40, 'p');
        return receipt;
    };
    // 65536 bytes of sorted JSON is accepted and 65537 refused, so the size limit is inclusive.
    EXPECT_EQ(write_json_sorted(receipt_of_size(65'536)).size(), 65'536u);
    EXPECT_TRUE(write_capability_receipt(receipt_of_size(65'536)));
    EXPECT_EQ(write_capability_receipt(receipt_of_size(65'537)).error(), "capability_receipt_invalid");

    // Kinds outside the accepted set are refused, including one that would climb out of the folder
    // and the empty string.
    for (const char* kind : {"fake_local", "../../escape", ""}) {
        Json receipt = Json::object();
        receipt["connector_kind"] = kind;
        EXPECT_EQ(write_capability_receipt(receipt).error(), "capability_receipt_invalid") << kind;
    }
    Json no_kind = Json::object();
    no_kind["connector_kind"] = 1;
    EXPECT_EQ(write_capability_receipt(no_kind).error(), "capability_receipt_invalid");
    EXPECT_EQ(write_capability_receipt(Json::array()).error(), "capability_receipt_invalid");
    // Only the one valid receipt above was written; refused receipts leave no file.
    EXPECT_EQ(files("capability-receipts").size(), 1u);
}

TEST_F(ScratchDataFolder, AlarmFileNameIsItsOwnChecksum) {
    // A 120-character event is accepted; the next test shows 121 is refused.
    ASSERT_TRUE(write_security_alarm_receipt("gpt-6.1-sol", "v3", std::string(120, 'e'), true));
    const auto written = files("security-alarms");
    ASSERT_EQ(written.size(), 1u);
    const std::string text = read_all(written[0]);
    const Json record = *read_json(text);
    std::smatch parts;
    const std::string name = written[0].filename().string();
    // The name is the recorded_at timestamp followed by the first 16 hex characters of the hash of
    // the file's own text.
    ASSERT_TRUE(std::regex_match(name, parts, std::regex("([0-9]+)-([0-9a-f]{16})\\.json")));
    EXPECT_EQ(parts[2].str(), sha256_hex(text).substr(0, 16));
    EXPECT_EQ(record["recorded_at"], "unix-ms:" + parts[1].str());
    EXPECT_EQ(text, write_json_pretty(record, JsonMemberOrder::sorted));
    // The record has exactly eight members; the cleanup flag passed in is carried through, and
    // tool_action_count is 1.
    EXPECT_EQ(record.size(), 8u);
    EXPECT_EQ(record["tool_action_count"], 1);
    EXPECT_EQ(record["filesystem_cleanup_failed"], true);
    EXPECT_EQ(record["outcome"], "turn_aborted_no_partial_result_accepted");
    EXPECT_EQ(record["schema_version"], "velmo-tool-action-alarm-v1");
}

TEST_F(ScratchDataFolder, AlarmInputsAreCheckedBeforeAnythingIsWritten) {
    struct Case {
        const char* model;
        const char* protocol;
        std::string event;
    };
    // Events must be 1 to 120 characters without slash or space, the protocol must be an accepted
    // lower-case version with v1 not among them, and the model must be catalogued. The final
    // passing call shows colons, dots and hyphens are allowed in an event.
    const std::vector<Case> refused = {
        {"gpt-6.1-sol", "v3", std::string(121, 'e')}, {"gpt-6.1-sol", "v3", ""},
        {"gpt-6.1-sol", "v3", "tool/action"},         {"gpt-6.1-sol", "v3", "tool action"},
        {"gpt-6.1-sol", "V3", "provider_tool_action"}, {"gpt-6.1-sol", "v1", "provider_tool_action"},
        {"not-a-model", "v2", "provider_tool_action"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.event + " " + c.protocol + " " + c.model);
        EXPECT_EQ(write_security_alarm_receipt(c.model, c.protocol, c.event, false).error(),
                  "security_alarm_receipt_invalid");
    }
    // Refused input writes nothing, so the folder stays empty or absent.
    EXPECT_TRUE(files("security-alarms").empty());
    EXPECT_TRUE(write_security_alarm_receipt("claude-opus-5", "v2", "codex:exec_command.v1-x", false));
    EXPECT_EQ(files("security-alarms").size(), 1u);
}

TEST_F(ScratchDataFolder, AlarmFolderThatIsALinkIsNotWrittenThrough) {
    const fs::path elsewhere = scratch_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(scratch_ / "VELMO");
    // The alarm folder becomes a symbolic link to another directory; the writer must report a
    // write failure and leave the link target empty.
    fs::create_directory_symlink(elsewhere, scratch_ / "VELMO" / "security-alarms");
    EXPECT_EQ(write_security_alarm_receipt("gpt-6.1-sol", "v3", "provider_tool_action", false).error(),
              "security_alarm_receipt_write_failed");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Every identifier becomes one path segment, encoded as Node's WHATWG URL
// encodes it (tests/connector/data/model_url_segments.mjs wrote the file).
TEST(CapabilityCheckTest, ModelUrlKeepsTheIdentifierInOneSegment) {
    // The vectors are read from the source tree; requiring more than ten entries keeps an empty or
    // truncated file from passing vacuously.
    std::ifstream file(VELMO_SOURCE_DIR "/tests/connector/data/model_url_segments.json");
    std::stringstream text;
    text << file.rdbuf();
    const auto vectors = read_json(text.str());
    ASSERT_TRUE(vectors && vectors->size() > 10u);
    for (const auto& vector : *vectors) {
        const std::string identifier = vector["identifier"].get<std::string>();
        SCOPED_TRACE(identifier);
        EXPECT_EQ(models_url_with_segment(identifier), vector["url"].get<std::string>());
    }
    // The command's own URL: catalogued models only, on the endpoint's origin.
    EXPECT_EQ(*openai_model_url("gpt-6.1-sol"), "https://api.openai.com/v1/models/gpt-6.1-sol");
    ProviderEndpoint endpoint;
    endpoint.origin = "https://provider.test";
    // A custom endpoint replaces only the origin; the path stays /v1/models/ followed by the
    // identifier.
    EXPECT_EQ(*openai_model_url("claude-opus-5", endpoint), "https://provider.test/v1/models/claude-opus-5");
    // An identifier that is not catalogued is refused with an error instead of a URL, so a path
    // like ../admin is never built.
    EXPECT_EQ(openai_model_url("../admin").error(), "connector_model_not_reviewed");
}

}  // namespace
}  // namespace velmo
