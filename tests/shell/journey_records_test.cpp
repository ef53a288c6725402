// Journey receipts, failure records, the close command and the run-event
// hook: the record checks as tables, the files' exact bytes under an
// injected clock, and the hook on the in-memory host's event loop.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/memory_host.h"
#include "shell/journey_commands.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

nlohmann::json receipt_object() {
    return nlohmann::json{{"schema_version", "velmo-windows-journey-receipt-v1"},
                          {"case_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                          {"final_state", "CANDIDATE_COMPLETED"},
                          {"disposition", "candidate_answered"},
                          {"connector_kind", "fake_local"},
                          {"exported", true},
                          {"export_path_present", true},
                          {"completed_at", "2024-05-06T07:08:09.010Z"}};
}

JourneyReceipt valid_receipt() { return *JourneyReceipt::from_argument(receipt_object()); }

// Converts nanoseconds since the epoch into the clock's own duration, so at(5'000'000) is 5 ms
// after the epoch and a negative count gives a time before it.
SystemTime at(std::int64_t ns_since_epoch) { return SystemTime(std::chrono::duration_cast<SystemTime::duration>(nanoseconds(ns_since_epoch))); }

// from_argument takes either an object keyed by member name or an array of the eight values in
// declared order, and both forms must yield the same written text.
TEST(JourneyReceiptReader, ObjectAndArrayFormsAndWhatIsRefused) {
    const auto object = JourneyReceipt::from_argument(receipt_object());
    ASSERT_TRUE(object.has_value()) << object.error();
    nlohmann::json array = nlohmann::json::array();
    // The order of this list is the order the array form expects; the "items out of order" row
    // below depends on it.
    for (const char* name : {"schema_version", "case_id", "final_state", "disposition", "connector_kind", "exported",
                             "export_path_present", "completed_at"}) {
        array.push_back(receipt_object()[name]);
    }
    const auto from_array = JourneyReceipt::from_argument(array);
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(*journey_receipt_text(*from_array), *journey_receipt_text(*object));

    auto ninth = receipt_object();
    ninth["note"] = "x";
    auto missing = receipt_object();
    missing.erase("completed_at");
    auto text_flag = receipt_object();
    text_flag["exported"] = "true";
    auto long_array = array;
    long_array.push_back(1);
    auto swapped = array;
    // Swaps connector_kind and exported, so a boolean lands where a string is expected, which the
    // reader refuses.
    std::swap(swapped[4], swapped[5]);
    // Each refusal is matched by a part of the error message: every row must name the receipt
    // type, and the wrong-length rows must also name the expected count of 8.
    const struct {
        const char* name;
        nlohmann::json value;
        const char* reason;
    } refused[] = {
        {"a ninth member", ninth, "struct JourneyReceipt"},
        {"a missing member", missing, "struct JourneyReceipt"},
        {"a string for a boolean", text_flag, "struct JourneyReceipt"},
        {"nine items", long_array, "struct JourneyReceipt with 8 elements"},
        {"seven items", nlohmann::json(std::vector<nlohmann::json>(array.begin(), array.end() - 1)), "struct JourneyReceipt with 8 elements"},
        {"items out of order", swapped, "struct JourneyReceipt"},
        {"a string", "receipt", "struct JourneyReceipt"},
        {"null", nullptr, "struct JourneyReceipt"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const auto read = JourneyReceipt::from_argument(c.value);
        ASSERT_FALSE(read.has_value());
        // find checks only a part of the message, so extra wording around it does not break the
        // test.
        EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
    }
}

// Every row keeps each member's JSON type, so from_argument accepts it. The content checks happen
// only in journey_receipt_text, and every refusal there is journey_receipt_invalid.
TEST(JourneyReceiptText, ChecksAndExactBytes) {
    // Rows: case_id accepts hex in any letter case but refuses braces, a misplaced dash, a short
    // last group and a non-hex letter. completed_at is checked by shape only, so month 13 passes,
    // but it needs milliseconds, a Z and the T separator. The fixed members accept only their one
    // value, and both flags must be true.
    const struct {
        const char* member;
        nlohmann::json value;
        bool passes;
    } cases[] = {
        {"case_id", "0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"case_id", "0f8FAD5b-d9cb-469f-a165-70867728950e", true},
        {"case_id", "{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"case_id", "0f8fad5bd-9cb-469f-a165-70867728950e", false},
        {"case_id", "0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"case_id", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"completed_at", "2024-13-45T99:99:99.999Z", true},
        {"completed_at", "2024-05-06T07:08:09Z", false},
        {"completed_at", "2024-05-06T07:08:09.010+", false},
        {"completed_at", "2024-05-06 07:08:09.010Z", false},
        {"schema_version", "velmo-windows-journey-receipt-v2", false},
        {"final_state", "candidate_completed", false},
        {"disposition", "CANDIDATE_ANSWERED", false},
        {"connector_kind", "openai_api", false},
        {"exported", false, false},
        {"export_path_present", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
        auto object = receipt_object();
        object[c.member] = c.value;
        // Dereferences the read result unchecked, relying on from_argument accepting every row as
        // explained above.
        const auto text = journey_receipt_text(*JourneyReceipt::from_argument(object));
        if (c.passes) {
            EXPECT_TRUE(text.has_value());
        } else {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error().text(), "journey_receipt_invalid");
        }
    }
    // Exact bytes: a two-space indent, members in declared order, and no newline after the closing
    // brace.
    EXPECT_EQ(*journey_receipt_text(valid_receipt()),
              "{\n"
              "  \"schema_version\": \"velmo-windows-journey-receipt-v1\",\n"
              "  \"case_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
              "  \"final_state\": \"CANDIDATE_COMPLETED\",\n"
              "  \"disposition\": \"candidate_answered\",\n"
              "  \"connector_kind\": \"fake_local\",\n"
              "  \"exported\": true,\n"
              "  \"export_path_present\": true,\n"
              "  \"completed_at\": \"2024-05-06T07:08:09.010Z\"\n"
              "}");
}

// Builds the expected failure record by hand, so member order, indent and the missing final
// newline are all checked byte for byte.
std::string failure_bytes(const std::string& stage, const std::string& code, const std::string& at) {
    return "{\n  \"schema_version\": \"velmo-windows-journey-failure-v1\",\n  \"stage\": \"" + stage +
           "\",\n  \"error_code\": \"" + code + "\",\n  \"outcome\": \"failed\",\n  \"failed_at\": \"" + at + "\"\n}";
}

// The clock 1'700'000'000'123'456'789 ns gives unix-ms:1700000000123, with the sub-millisecond
// digits dropped. In the rows, a stage must come from a lowercase set, so Startup, shutdown and
// the empty stage are refused. Codes such as A.b_c:d-9 pass, while a space, a semicolon, non-ASCII
// bytes or an empty code are refused. The longest code accepted is 120 characters.
TEST(JourneyFailureText, StagesCodesAndTheClock) {
    const SystemTime now = at(1'700'000'000'123'456'789);
    const struct {
        std::string stage;
        std::string code;
        bool passes;
    } cases[] = {
        {"startup", "journey_receipt_missing_on_exit", true},
        {"capability_check", "A.b_c:d-9", true},
        {"targeted_repair", std::string(120, 'x'), true},
        {"targeted_repair", std::string(121, 'x'), false},
        {"sign_in", "", false},
        {"sign_in", "has space", false},
        {"sign_in", "caf\xc3\xa9", false},
        {"sign_in", "semi;colon", false},
        {"Startup", "code", false},
        {"shutdown", "code", false},
        {"", "code", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage + " / " + c.code);
        const auto text = journey_failure_text(c.stage, c.code, now);
        if (c.passes) {
            ASSERT_TRUE(text.has_value());
            // All passing rows share the one clock, so each record carries the same failed_at
            // value.
            EXPECT_EQ(*text, failure_bytes(c.stage, c.code, "unix-ms:1700000000123"));
        } else {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error().text(), "journey_failure_receipt_invalid");
        }
    }
    // Milliseconds are rounded down; the epoch itself is a valid time.
    EXPECT_EQ(*journey_failure_text("startup", "x", at(123'456'000)), failure_bytes("startup", "x", "unix-ms:123"));
    // Zero nanoseconds is accepted and written as unix-ms:0.
    EXPECT_EQ(*journey_failure_text("startup", "x", at(0)), failure_bytes("startup", "x", "unix-ms:0"));
    // One millisecond before the epoch is refused with a time error code that is not the journey's
    // own code.
    EXPECT_EQ(journey_failure_text("startup", "x", at(-1'000'000)).error().text(), "capability_receipt_time_invalid");
    // The argument checks come before the clock.
    EXPECT_EQ(journey_failure_text("Startup", "x", at(-1'000'000)).error().text(), "journey_failure_receipt_invalid");
}

// Reads in binary mode so the bytes compare exactly, with no newline translation.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every test of a file gets its own local data folder.
class JourneyFiles : public ::testing::Test {
protected:
    // The folder is named by process id and test name, so separate test processes and separate
    // tests never share files. remove_all clears anything left by an earlier run, and
    // XDG_DATA_HOME is pointed at data so records land under data/VELMO.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("velmo-journey-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "data");
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }
    // Unsets the variable before deleting the folder, so later code in the process does not
    // resolve its data folder into a removed path.
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        fs::remove_all(root_);
    }
    // Where the tests expect every record to land: the VELMO folder under the redirected data
    // folder.
    fs::path velmo() const { return root_ / "data" / "VELMO"; }

    fs::path root_;
};

// The argument states besides unset (nullptr): no journey, a pack path, and a malformed option
// carried as its error.
const JourneyOutcome kNone = JourneyNone{};
const JourneyOutcome kPack = std::string("pack.json");
const JourneyOutcome kInvalidOption = error_journey_argument_invalid();

// Reduces a result to "ok" or its error code, so table rows can name expected outcomes as plain
// strings.
std::string code_of(const Result<std::string>& result) { return result ? "ok" : result.error().text(); }
std::string code_of(const Status& result) { return result ? "ok" : result.error().text(); }

// 5'000'000 ns is 5 ms after the epoch. Per the rows, an unset argument refuses the receipt with
// journey_argument_unavailable, but refuses the failure record and the close with
// journey_mode_required. A malformed option still lets the failure record and the close through,
// but refuses the receipt.
TEST_F(JourneyFiles, CommandsAnswerByTheStateOfTheJourneyArgument) {
    const SystemTime now = at(5'000'000);
    const struct {
        const char* name;
        const JourneyOutcome* argument;
        const char* receipt;
        const char* failure;
        const char* close_failed;
    } cases[] = {
        {"unset", nullptr, "journey_argument_unavailable", "journey_mode_required", "journey_mode_required"},
        {"none", &kNone, "journey_mode_required", "journey_mode_required", "journey_mode_required"},
        {"malformed option", &kInvalidOption, "journey_argument_invalid", "ok", "ok"},
        {"pack", &kPack, "ok", "ok", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with no VELMO folder, so the exists checks see only this row's writes.
        fs::remove_all(velmo());
        JourneyReceiptFlag flag;
        host::MemoryApplication app;
        EXPECT_EQ(code_of(record_journey_failure_for(c.argument, "startup", "JOURNEY_FAILED", now)), c.failure);
        EXPECT_EQ(fs::exists(velmo() / "journey-failure.json"), std::string(c.failure) == "ok");
        // With false as the last argument the close needs no receipt, and when it is allowed it
        // asks the app to exit with 1; a refused close makes no exit request.
        EXPECT_EQ(code_of(close_recorded_journey_for(c.argument, flag, app, false)), c.close_failed);
        EXPECT_EQ(app.exit_requests(), std::string(c.close_failed) == "ok" ? std::vector<int>{1} : std::vector<int>{});
        // The receipt is recorded after the close. The flag is set only when the write succeeds,
        // and the receipt file exists exactly when the flag is set.
        EXPECT_EQ(code_of(record_journey_receipt_for(c.argument, valid_receipt(), flag)), c.receipt);
        EXPECT_EQ(flag.recorded(), std::string(c.receipt) == "ok");
        EXPECT_EQ(fs::exists(velmo() / "journey-receipt.json"), flag.recorded());
    }
}

TEST_F(JourneyFiles, RecordsAreWrittenWhereAndAsExpected) {
    JourneyReceiptFlag flag;
    const auto receipt_path = record_journey_receipt_for(&kPack, valid_receipt(), flag);
    ASSERT_TRUE(receipt_path.has_value()) << receipt_path.error().text();
    EXPECT_EQ(*receipt_path, (velmo() / "journey-receipt.json").string());
    EXPECT_EQ(read_file(*receipt_path), *journey_receipt_text(valid_receipt()));
    EXPECT_TRUE(flag.recorded());
    // The VELMO folder is created with full owner access and nothing for group or others.
    EXPECT_EQ(fs::status(velmo()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A leftover temporary file of an earlier run is truncated and reused;
    // a later record replaces the earlier one.
    std::ofstream(velmo() / "journey-failure.json.tmp") << std::string(10'000, 'x');
    // This first record, at 1 ms, is replaced by the next one.
    ASSERT_TRUE(record_journey_failure_for(&kPack, "memorandum", "first", at(1'000'000)).has_value());
    // 2'999'999 ns is rounded down to unix-ms:2.
    const auto path = record_journey_failure_for(&kPack, "progress", "second", at(2'999'999));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, (velmo() / "journey-failure.json").string());
    EXPECT_EQ(read_file(*path), failure_bytes("progress", "second", "unix-ms:2"));
    // A successful write leaves no temporary file behind, and the record is readable and writable
    // by its owner only.
    EXPECT_FALSE(fs::exists(velmo() / "journey-failure.json.tmp"));
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JourneyFiles, WriteFailuresKeepWhatWasThere) {
    // A folder under the final name stays, and the write fails.
    fs::create_directories(velmo() / "journey-receipt.json" / "inside");
    JourneyReceiptFlag flag;
    // A directory at the final name makes the write fail. The flag stays unset, and the directory
    // and its contents stay in place.
    EXPECT_EQ(code_of(record_journey_receipt_for(&kPack, valid_receipt(), flag)), "journey_receipt_write_failed");
    EXPECT_FALSE(flag.recorded());
    EXPECT_TRUE(fs::is_directory(velmo() / "journey-receipt.json" / "inside"));

    // A link under the temporary name is not followed.
    const fs::path outside = root_ / "outside.txt";
    std::ofstream(outside) << "untouched";
    // A symlink at the temporary name must make the write fail rather than write through to its
    // target.
    fs::create_symlink(outside, velmo() / "journey-failure.json.tmp");
    EXPECT_EQ(code_of(write_journey_failure("startup", "x", at(0))), "journey_receipt_write_failed");
    EXPECT_EQ(read_file(outside), "untouched");

    // The folder VELMO cannot be created: a file stands in its way.
    fs::remove_all(velmo());
    std::ofstream(velmo()) << "a file";
    // A regular file at the VELMO path stops the folder from being created, and the write reports
    // the same write-failure code.
    EXPECT_EQ(code_of(write_journey_failure("startup", "x", at(0))), "journey_receipt_write_failed");
}

// The hook on the in-memory host's event loop: one exit request goes in, the
// loop's exit code and the failure file come out.
TEST_F(JourneyFiles, RunEventHookTable) {
    enum class Receipt { no, yes };
    // An empty requested code means the row closes the window instead of requesting an exit.
    const std::optional<int> kNoCode;
    // Per the rows, with a pack or malformed argument and no receipt, a closed window or exit code
    // 0 becomes 1 with a failure record. A nonzero requested code passes through with no record. A
    // recorded receipt lets every exit pass. Unset and none never write a record.
    const struct {
        const char* name;
        const JourneyOutcome* argument;
        Receipt receipt;
        std::optional<int> requested;
        int exit_code;
        bool failure_written;
    } cases[] = {
        {"unset, window closed", nullptr, Receipt::no, kNoCode, 0, false},
        {"none, window closed", &kNone, Receipt::no, kNoCode, 0, false},
        {"none, code 0", &kNone, Receipt::no, 0, 0, false},
        {"none, code 3", &kNone, Receipt::no, 3, 3, false},
        {"pack, window closed", &kPack, Receipt::no, kNoCode, 1, true},
        {"pack, code 0", &kPack, Receipt::no, 0, 1, true},
        {"pack, code 1", &kPack, Receipt::no, 1, 1, false},
        {"pack, code 5", &kPack, Receipt::no, 5, 5, false},
        {"pack, receipt, window closed", &kPack, Receipt::yes, kNoCode, 0, false},
        {"pack, receipt, code 0", &kPack, Receipt::yes, 0, 0, false},
        {"pack, receipt, code 1", &kPack, Receipt::yes, 1, 1, false},
        {"malformed option, window closed", &kInvalidOption, Receipt::no, kNoCode, 1, true},
        {"malformed option, code 0", &kInvalidOption, Receipt::no, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(velmo());
        JourneyReceiptFlag flag;
        if (c.receipt == Receipt::yes) flag.set();
        host::MemoryBackend backend;
        if (c.requested) {
            backend.app()->request_exit(*c.requested);
        } else {
            backend.close_window();
        }
        // 42'999'000'000 ns is unix-ms:42999, the failed_at value the failure rows expect.
        const SystemClock clock = [] { return at(42'999'000'000); };
        // The hook sees each run event and may change the exit, and run returns the loop's final
        // exit code.
        const int code = backend.run([&](host::Application& app, host::RunEvent& event) {
            handle_run_event_for(c.argument, flag, clock, app, event);
        });
        EXPECT_EQ(code, c.exit_code);
        const fs::path failure = velmo() / "journey-failure.json";
        // ASSERT stops the row here, so the file is read below only when it should exist.
        ASSERT_EQ(fs::exists(failure), c.failure_written);
        if (c.failure_written) {
            // The record always carries stage startup and code journey_receipt_missing_on_exit,
            // whatever exit was requested.
            EXPECT_EQ(read_file(failure), failure_bytes("startup", "journey_receipt_missing_on_exit", "unix-ms:42999"));
        }
    }
}

TEST_F(JourneyFiles, CloseWithSuccessNeedsAReceiptAndTheHookLetsItsExitPass) {
    JourneyReceiptFlag flag;
    host::MemoryBackend backend;
    const SystemClock clock = &system_clock_now;
    // Closing with success before any receipt is refused, and no exit is requested.
    EXPECT_EQ(code_of(close_recorded_journey_for(&kPack, flag, *backend.app(), true)), "journey_receipt_required");
    EXPECT_TRUE(backend.app()->exit_requests().empty());
    ASSERT_TRUE(record_journey_receipt_for(&kPack, valid_receipt(), flag).has_value());
    EXPECT_EQ(code_of(close_recorded_journey_for(&kPack, flag, *backend.app(), true)), "ok");
    // The close requested exit 0; because the flag is set, the hook lets it through and writes no
    // failure record.
    const int code = backend.run([&](host::Application& app, host::RunEvent& event) {
        handle_run_event_for(&kPack, flag, clock, app, event);
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(velmo() / "journey-failure.json"));
}

TEST_F(JourneyFiles, UnusableLocalDataAtExitStillEndsWithCodeOne) {
    ::setenv("XDG_DATA_HOME", (root_ / "file" / "data").c_str(), 1);
    std::ofstream(root_ / "file") << "in the way";
    JourneyReceiptFlag flag;
    host::MemoryBackend backend;
    backend.close_window();
    const SystemClock clock = &system_clock_now;
    const int code = backend.run([&](host::Application& app, host::RunEvent& event) {
        handle_run_event_for(&kPack, flag, clock, app, event);
    });
    EXPECT_EQ(code, 1);
    // Exit 1 is requested exactly once even though the failure record could not be written.
    EXPECT_EQ(backend.app()->exit_requests(), std::vector<int>{1});
}

}  // namespace
}  // namespace velmo
