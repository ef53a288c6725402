// The Codex diagnostics files: the document to the byte, the event window,
// the first failure, the size limit, pruning, and links, FIFOs and removed
// folders met on the way.

#include "sidecar_sessions/codex_diagnostics.h"
#include "common/json_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmo::codex {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory from mkdtemp, aborting when none can be made; the destructor
// clears any clock set with fixed_clock and removes the whole tree, so neither outlives the test
// even when an ASSERT returns early. folder() is only a path: opening a session succeeds without
// it existing.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "velmo-diagnostics-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
    }
    ~Scratch() {
        set_diagnostics_clock_for_tests(nullptr);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }
    fs::path folder() const { return diagnostics_folder_under(root_); }

private:
    fs::path root_;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// value() throws when the file does not parse, which fails the test instead of comparing an empty
// value.
Json read_document(const fs::path& path) { return read_json(read_text(path)).value(); }

// Pins the diagnostics clock to ns nanoseconds after the epoch; with 1'700'000'000'123'456'700 the
// file name carries all nineteen digits while at_ms keeps 1700000000123, the nanoseconds cut to
// milliseconds.
void fixed_clock(std::int64_t ns) {
    set_diagnostics_clock_for_tests([ns] {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
    });
}

// Builds one 36-character identifier per character, with c repeated in the 8-character and
// 12-character groups around fixed middle groups, and caches it in a static slot so the returned
// pointer stays valid for the whole test run.
const char* kId(char c) {
    static std::string ids[128];
    std::string& id = ids[static_cast<unsigned char>(c)];
    if (id.empty()) id = std::string(8, c) + "-aaaa-4aaa-8aaa-" + std::string(12, c);
    return id.c_str();
}

// Traces one session down to the exact bytes written: the opening records native_start with an
// empty binding, diagnostics_binding_from_turn then keeps only the identifier members of the turn,
// and the failing request_end becomes first_failure with a full copy of the event.
TEST(CodexDiagnostics, AShortSessionWritesThisDocumentToTheByte) {
    Scratch scratch;
    fixed_clock(1'700'000'000'123'456'700);
    auto session = open_diagnostics_session(scratch.folder());
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->path.filename().string(),
              "native-" + std::to_string(::getpid()) + "-1700000000123456700.json");
    const Json turn = {{"contract_version", "velmo-customer-responses-turn-v1"},
                       {"tenant_id", kId('1')},
                       {"case_id", kId('2')},
                       {"run_id", nullptr},
                       {"invocation_id", kId('3')},
                       {"role", "owner"},
                       {"body", {{"input", {"secret prompt text"}}}}};
    // run_id is null and contract_version and body are not identifiers, so the binding keeps four
    // members; the prompt text in body must never appear in the file.
    diagnostics_binding_from_turn(*session, turn);
    ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "request_start", {{"method", "prepare"}, {"id", 1}}));
    ASSERT_TRUE(record_sidecar_diagnostics_event(
        *session, "request_end", {{"id", 1}, {"method", "prepare"}, {"success", false}, {"sidecar_exit_code", nullptr}},
        error_connector_codex_control_timeout()));

    // Members come out sorted by key at every level, which is why the request_end fields given as
    // id, method, success, sidecar_exit_code are expected as id, method, sidecar_exit_code,
    // success.
    const std::string binding = std::string(R"({"case_id":")") + kId('2') + R"(","invocation_id":")" + kId('3') +
                                R"(","role":"owner","tenant_id":")" + kId('1') + R"("})";
    const std::string end_event = R"({"at_ms":1700000000123,"binding":)" + binding +
                                  R"(,"event":"request_end","fields":{"id":1,"method":"prepare","sidecar_exit_code":null,"success":false}})";
    const std::string expected =
        R"({"binding":)" + binding + R"(,"events":[{"at_ms":1700000000123,"binding":{},"event":"native_start","fields":{}},)" +
        R"({"at_ms":1700000000123,"binding":)" + binding + R"(,"event":"request_start","fields":{"id":1,"method":"prepare"}},)" +
        end_event + R"(],"first_failure":{"code":"connector_codex_control_timeout","event":)" + end_event +
        R"(},"version":1})";
    EXPECT_EQ(read_text(session->path), expected);
    EXPECT_EQ(expected.find("secret"), std::string::npos);
    // Writes go through a file at the same name with the extension tmp; none may remain once a
    // write has succeeded.
    EXPECT_FALSE(fs::exists(fs::path(session->path).replace_extension("tmp")));
}

// native_start plus ids 1 to 63 make exactly 64 events; the 65th pushes native_start out and the
// 66th pushes out the first request_end, yet first_failure still holds it. Only the first failure
// is kept, so connector_second is never written anywhere, and events themselves never carry a
// code.
TEST(CodexDiagnostics, TheWindowKeepsSixtyFourEventsAndTheFirstFailureOutlivesItsEvent) {
    Scratch scratch;
    auto session = open_diagnostics_session(scratch.folder());
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "request_end", {{"id", 1}}, ErrorCode("connector_first")));
    ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "request_end", {{"id", 2}}, ErrorCode("connector_second")));
    for (int i = 3; i <= 63; ++i) ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "request_start", {{"id", i}}));
    Json document = read_document(session->path);
    ASSERT_EQ(document["events"].size(), 64u);
    EXPECT_EQ(document["events"][0]["event"], "native_start");

    ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "request_start", {{"id", 64}}));  // the 65th
    document = read_document(session->path);
    ASSERT_EQ(document["events"].size(), 64u);
    EXPECT_EQ(document["events"][0]["event"], "request_end");
    EXPECT_EQ(document["events"][0]["fields"]["id"], 1);
    ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "request_start", {{"id", 65}}));
    document = read_document(session->path);
    EXPECT_EQ(document["events"][0]["fields"]["id"], 2);
    EXPECT_EQ(document["first_failure"]["code"], "connector_first");
    EXPECT_EQ(document["first_failure"]["event"]["fields"]["id"], 1);
    EXPECT_EQ(read_text(session->path).find("connector_second"), std::string::npos);
    for (const auto& event : document["events"]) EXPECT_FALSE(event.contains("code"));
}

// A filler as long as the whole limit cannot fit, so the write is refused with
// connector_codex_diagnostics_unavailable and the file keeps its earlier bytes, while the event is
// still appended to session->events (native_start plus it make 2).
TEST(CodexDiagnostics, ADocumentOverTheLimitLeavesTheFileAsItWasButKeepsTheEvent) {
    Scratch scratch;
    auto session = open_diagnostics_session(scratch.folder());
    ASSERT_TRUE(session.has_value());
    const std::string before = read_text(session->path);
    const auto result =
        record_sidecar_diagnostics_event(*session, "request_start", {{"big", std::string(kDiagnosticsDocumentLimit, 'a')}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "connector_codex_diagnostics_unavailable");
    EXPECT_EQ(read_text(session->path), before);
    EXPECT_EQ(session->events.size(), 2u);

    // The refused event stayed in memory: once the document fits again, the
    // next write carries it too.
    session->events.back()["fields"]["big"] = "small";
    // The shrunk event goes out together with the new one, giving native_start plus two.
    ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "request_end", Json::object()));
    EXPECT_EQ(read_document(session->path)["events"].size(), 3u);
}

// The clock is fixed so every write has the same at_ms and the document size depends only on the
// filler. base is the size with an empty filler, and each extra 'a' adds one byte, so room
// characters reach the limit exactly and room + 1 goes one byte over and is refused.
TEST(CodexDiagnostics, AnExactlyFullDocumentIsWritten) {
    Scratch scratch;
    fixed_clock(1'700'000'000'000'000'000);
    auto session = open_diagnostics_session(scratch.folder());
    ASSERT_TRUE(session.has_value());
    // Measure the document with an empty filler, then fill it to the limit.
    ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "x", {{"f", ""}}));
    const std::size_t base = read_text(session->path).size();
    // Dropping the measuring event from memory keeps it out of the next document, so only the
    // filler changes the size.
    session->events.pop_back();
    const std::size_t room = kDiagnosticsDocumentLimit - base;
    ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "x", {{"f", std::string(room, 'a')}}));
    EXPECT_EQ(read_text(session->path).size(), kDiagnosticsDocumentLimit);
    session->events.pop_back();
    EXPECT_FALSE(record_sidecar_diagnostics_event(*session, "x", {{"f", std::string(room + 1, 'a')}}).has_value());
}

// Writes a small file and sets both its access and modification time to seconds, which decides its
// age for pruning in the tests below.
void touch(const fs::path& path, std::int64_t seconds) {
    std::ofstream(path) << "{}";
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Opening leaves at most fifteen older matching files beside the new one, deleting the oldest by
// modification time: 16 loses one, 20 loses five. File i = 0 is the oldest but has the highest
// number in its name, so ordering by name would pick the wrong files.
TEST(CodexDiagnostics, OpeningPrunesTheOldestMatchingFilesToFifteen) {
    struct Case {
        int matching;
        int expected_deleted;
    };
    for (const Case c : {Case{14, 0}, Case{15, 0}, Case{16, 1}, Case{20, 5}}) {
        SCOPED_TRACE(c.matching);
        Scratch scratch;
        fs::create_directories(scratch.folder());
        // Named so that listing order and age differ.
        for (int i = 0; i < c.matching; ++i) {
            touch(scratch.folder() / ("native-" + std::to_string(1000 - i) + ".json"), 1'000'000 + i);
        }
        // Never counted, never deleted, however old.
        for (const char* name : {"Native-1.json", "native-1.JSON", "native-1.tmp", "other.json", "native-1"}) {
            touch(scratch.folder() / name, 10);
        }
        auto session = open_diagnostics_session(scratch.folder());
        ASSERT_TRUE(session.has_value());
        for (int i = 0; i < c.matching; ++i) {
            EXPECT_EQ(fs::exists(scratch.folder() / ("native-" + std::to_string(1000 - i) + ".json")),
                      i >= c.expected_deleted)
                << i;
        }
        for (const char* name : {"Native-1.json", "native-1.JSON", "native-1.tmp", "other.json", "native-1"}) {
            EXPECT_TRUE(fs::exists(scratch.folder() / name)) << name;
        }
        EXPECT_TRUE(fs::exists(session->path));
    }
}

// A match needs only the prefix native- and the suffix .json, with anything between, even nothing
// or more hyphens. With a directory named like a file as the oldest of sixteen matches, pruning
// picks it and the opening fails with connector_codex_diagnostics_unavailable.
TEST(CodexDiagnostics, TheBarePrefixCountsAndAMatchingFolderFailsTheOpening) {
    EXPECT_TRUE(is_native_diagnostics_file("native-.json"));
    EXPECT_TRUE(is_native_diagnostics_file("native-1-2.json"));
    EXPECT_FALSE(is_native_diagnostics_file("native-1.json.tmp"));
    EXPECT_FALSE(is_native_diagnostics_file("native-1.tmp"));
    EXPECT_FALSE(is_native_diagnostics_file("nativе-1.json"));

    Scratch scratch;
    fs::create_directories(scratch.folder() / "native-0.json");  // the oldest, and not a file
    timespec old[2] = {{5, 0}, {5, 0}};
    ::utimensat(AT_FDCWD, (scratch.folder() / "native-0.json").c_str(), old, 0);
    for (int i = 0; i < 15; ++i) touch(scratch.folder() / ("native-" + std::to_string(i + 1) + ".json"), 100 + i);
    const auto session = open_diagnostics_session(scratch.folder());
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text(), "connector_codex_diagnostics_unavailable");
}

// The opened folder is pinned: a folder that is already a link is refused with nothing written
// into its target, a removed folder makes the next write fail without recreating it, and a folder
// swapped for a link still receives the write at its moved location.
TEST(CodexDiagnostics, LinksFifosAndRemovedFoldersAreRefusedNotFollowed) {
    {
        SCOPED_TRACE("folder is a link");
        Scratch scratch;
        fs::create_directories(scratch.root() / "elsewhere");
        fs::create_directories(scratch.folder().parent_path());
        fs::create_directory_symlink(scratch.root() / "elsewhere", scratch.folder());
        EXPECT_FALSE(open_diagnostics_session(scratch.folder()).has_value());
        EXPECT_TRUE(fs::is_empty(scratch.root() / "elsewhere"));
    }
    {
        SCOPED_TRACE("folder removed during the session");
        Scratch scratch;
        auto session = open_diagnostics_session(scratch.folder());
        ASSERT_TRUE(session.has_value());
        fs::remove_all(scratch.folder());
        const auto result = record_sidecar_diagnostics_event(*session, "request_start", Json::object());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), "connector_codex_diagnostics_unavailable");
        EXPECT_FALSE(fs::exists(scratch.folder()));
    }
    {
        SCOPED_TRACE("folder swapped for a link during the session");
        Scratch scratch;
        auto session = open_diagnostics_session(scratch.folder());
        ASSERT_TRUE(session.has_value());
        fs::rename(scratch.folder(), scratch.root() / "moved");
        fs::create_directories(scratch.root() / "elsewhere");
        fs::create_directory_symlink(scratch.root() / "elsewhere", scratch.folder());
        ASSERT_TRUE(record_sidecar_diagnostics_event(*session, "request_start", Json::object()));
        // The write went to the folder that was opened, not through the link.
        EXPECT_TRUE(fs::is_empty(scratch.root() / "elsewhere"));
        EXPECT_EQ(read_document(scratch.root() / "moved" / session->path.filename())["events"].size(), 2u);
    }
    const struct {
        const char* name;
        bool temporary;  // at the temporary name, else at the final name
        int kind;        // 0 link to a victim file, 1 FIFO
    } planted[] = {{"link at the temporary name", true, 0},
                   {"FIFO at the temporary name", true, 1},
                   {"link at the final name", false, 0},
                   {"FIFO at the final name", false, 1}};
    for (const auto& p : planted) {
        SCOPED_TRACE(p.name);
        Scratch scratch;
        auto session = open_diagnostics_session(scratch.folder());
        ASSERT_TRUE(session.has_value());
        const fs::path victim = scratch.root() / "victim";
        std::ofstream(victim) << "keep";
        // The temporary name is the final path with its extension replaced by tmp.
        const fs::path at = p.temporary ? fs::path(session->path).replace_extension("tmp") : session->path;
        fs::remove(at);
        if (p.kind == 0) fs::create_symlink(victim, at);
        else ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        const auto result = record_sidecar_diagnostics_event(*session, "request_start", Json::object());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(read_text(victim), "keep");
        // The planted entry is left as it was, neither replaced by a regular file nor followed,
        // and the victim keeps its content.
        EXPECT_EQ(fs::symlink_status(at).type(), p.kind == 0 ? fs::file_type::symlink : fs::file_type::fifo);
    }
}

// Minus one million nanoseconds lies before the epoch, and opening refuses such a clock.
TEST(CodexDiagnostics, AClockBefore1970FailsTheOpening) {
    Scratch scratch;
    fixed_clock(-1'000'000);
    EXPECT_FALSE(open_diagnostics_session(scratch.folder()).has_value());
}

// Which members are kept depends on contract_version: the customer turn keeps its identifier
// members and role, while the advisor turn keeps assessment_id and run_id and writes the version
// itself as purpose. A valid assessment_id is still dropped under the customer version. 36 hyphens
// and mixed-case letters pass, while 35 or 37 zeros, 36 'g's, a number and the role Owner do not.
// The stale member shows that the binding is replaced, not merged.
TEST(CodexDiagnostics, TheTurnBindingTakesOnlyIdentifierShapedValues) {
    const std::string hyphens(36, '-');
    const struct {
        const char* name;
        Json turn;
        Json expected;
    } cases[] = {
        {"customer turn in intake",
         {{"contract_version", "velmo-customer-responses-turn-v1"}, {"tenant_id", hyphens}, {"user_id", kId('a')},
          {"device_id", kId('B')}, {"execution_session_id", kId('c')}, {"case_id", kId('d')}, {"run_id", nullptr},
          {"invocation_id", kId('e')}, {"role", "preparer"}, {"requested_model_identifier", "gpt"}},
         {{"tenant_id", hyphens}, {"user_id", kId('a')}, {"device_id", kId('B')}, {"execution_session_id", kId('c')},
          {"case_id", kId('d')}, {"invocation_id", kId('e')}, {"role", "preparer"}}},
        {"advisor turn",
         {{"contract_version", "question-suitability-advisor-v1"}, {"assessment_id", kId('f')}, {"role", "advisor"},
          {"run_id", kId('1')}},
         {{"purpose", "question-suitability-advisor-v1"}, {"assessment_id", kId('f')}, {"run_id", kId('1')}}},
        {"not id strings",
         {{"contract_version", "velmo-customer-responses-turn-v1"}, {"assessment_id", kId('f')},
          {"tenant_id", std::string(35, '0')}, {"user_id", std::string(37, '0')}, {"device_id", std::string(36, 'g')},
          {"case_id", 5}, {"role", "Owner"}},
         Json::object()},
        {"not an object", Json::array({1, 2}), Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticsSession session;
        session.binding = {{"stale", true}};
        diagnostics_binding_from_turn(session, c.turn);
        EXPECT_TRUE(json_equal(session.binding, c.expected)) << session.binding.dump();
    }
}

// XDG_CONFIG_HOME is pointed at the scratch root so both files land in VELMO/codex-diagnostics-v1
// beneath it, and its old value, or its absence, is put back at the end. A capability session
// binds purpose and the requested model and records capability_start after native_start; a home
// preparation failure writes its own second file with two events, the failure code and a binding
// of only case_id.
TEST(CodexDiagnostics, CapabilityAndHomePreparationFilesLiveUnderTheRoamingFolder) {
    Scratch scratch;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", scratch.root().c_str(), 1);

    auto capability = open_capability_diagnostics("gpt-5-codex");
    ASSERT_TRUE(capability.has_value());
    EXPECT_EQ(capability->path.parent_path(), scratch.root() / "VELMO" / "codex-diagnostics-v1");
    Json document = read_document(capability->path);
    EXPECT_TRUE(json_equal(document["events"][0]["binding"], Json::object()));
    EXPECT_EQ(document["events"][1]["event"], "capability_start");
    EXPECT_TRUE(json_equal(document["binding"],
                           {{"purpose", "connector_capability"}, {"requested_model_identifier", "gpt-5-codex"}}));
    EXPECT_TRUE(json_equal(document["events"][1]["binding"], document["binding"]));

    const Json turn = {{"contract_version", "velmo-customer-responses-turn-v1"}, {"case_id", kId('4')}};
    ASSERT_TRUE(record_home_preparation_failure(turn, error_connector_sidecar_failed()));
    fs::path home_file;
    // The only other file in the folder is the one the failure just wrote.
    for (const auto& entry : fs::directory_iterator(capability->path.parent_path())) {
        if (entry.path() != capability->path) home_file = entry.path();
    }
    ASSERT_FALSE(home_file.empty());
    document = read_document(home_file);
    ASSERT_EQ(document["events"].size(), 2u);
    EXPECT_EQ(document["events"][1]["event"], "home_preparation_failed");
    EXPECT_EQ(document["first_failure"]["code"], "connector_sidecar_failed");
    EXPECT_TRUE(json_equal(document["binding"], {{"case_id", kId('4')}}));

    if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace velmo::codex
