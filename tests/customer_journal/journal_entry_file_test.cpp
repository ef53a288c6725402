// Entry files: what a write leaves on disk and every check of a read.

#include "customer_journal/journal_entry_file.h"
#include "journal_test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace velmo {
namespace {

using namespace velmo::testing;
namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A "CJ1" file around any plaintext, sealed with the journal's own key and the
// associated data of the phase, so that only the record inside is at fault.
std::vector<std::uint8_t> sealed_file(const TurnJournal& journal, JournalPhase phase, std::string_view plaintext) {
    std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string aad = "velmo-customer-journal-v1/" + journal.entry_key() + "/" + std::string(journal_phase_name(phase));
    auto sealed = journal.cipher().seal(nonce, as_bytes(aad), as_bytes(plaintext));
    std::vector<std::uint8_t> file(3 + nonce.size() + sealed->size());
    std::copy_n("CJ1", 3, file.begin());
    std::copy(nonce.begin(), nonce.end(), file.begin() + 3);
    std::copy(sealed->begin(), sealed->end(), file.begin() + 3 + nonce.size());
    return file;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class JournalEntryFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = bench.open(sample_turn());
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        journal.emplace(std::move(*opened));
    }
    fs::path entry_path(JournalPhase phase) const {
        return journal->scope_folder() / journal_entry_name(journal->entry_key(), phase);
    }
    std::string read_code(JournalPhase phase) const { return code_of(read_journal_entry(*journal, phase)); }

    JournalBench bench;
    std::optional<TurnJournal> journal;
};

TEST_F(JournalEntryFile, WrittenEntryReadsBackWithItsRecord) {
    const Json reply = sample_reply();
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::started, nullptr)), "ok");
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::completed, &reply)), "ok");

    auto started = read_journal_entry(*journal, JournalPhase::started);
    ASSERT_TRUE(started && *started);
    EXPECT_EQ((*started)->phase, "started");
    EXPECT_EQ((*started)->request_sha256, journal->request_sha256());
    EXPECT_TRUE((*started)->reply.is_null());
    auto completed = read_journal_entry(*journal, JournalPhase::completed);
    ASSERT_TRUE(completed && *completed);
    EXPECT_TRUE(json_equal((*completed)->reply, reply));

    // Only the two entries remain: no temporary file, no other name.
    EXPECT_EQ(folder_names(journal->scope_folder()),
              (std::vector<std::string>{journal->entry_key() + ".completed", journal->entry_key() + ".started"}));
    const auto bytes = read_file(entry_path(JournalPhase::started));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "CJ1");
    struct stat st {};
    ASSERT_EQ(::stat(entry_path(JournalPhase::started).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalEntryFile, FolderFlushFailingAfterPublicationStillReportsTheWrite) {
    // Once the name is linked every reader sees the entry: a failed flush of
    // the folder must not turn it into a failed write.
    const Json reply = sample_reply();
    {
        FolderSyncFaults faults("*");
        EXPECT_EQ(code_of(write_journal_entry(*journal, JournalPhase::started, nullptr)), "ok");
        EXPECT_EQ(code_of(write_journal_entry(*journal, JournalPhase::completed, &reply)), "ok");
        EXPECT_EQ(faults.synced().size(), 2u) << "the flush is still attempted";
    }
    auto completed = read_journal_entry(*journal, JournalPhase::completed);
    ASSERT_TRUE(completed && *completed);
    EXPECT_TRUE(json_equal((*completed)->reply, reply));
    EXPECT_EQ(folder_names(journal->scope_folder()),
              (std::vector<std::string>{journal->entry_key() + ".completed", journal->entry_key() + ".started"}));
}

TEST_F(JournalEntryFile, RecordTextKeepsItsMemberOrderAndSortsTheReply) {
    const Json reply = Json::parse(R"({"z":1,"a":{"y":2.0,"b":[true]}})");
    auto text = journal_record_text("completed", journal->request_sha256(), &reply);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"phase":"completed","request_sha256":")" + journal->request_sha256() +
                         R"(","reply":{"a":{"b":[true],"y":2.0},"z":1}})");
}

TEST_F(JournalEntryFile, ExistingEntryIsNeverReplaced) {
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::started, nullptr)), "ok");
    const auto before = read_file(entry_path(JournalPhase::started));
    EXPECT_EQ(code_of(write_journal_entry(*journal, JournalPhase::started, nullptr)), "connector_journal_conflict");
    EXPECT_EQ(read_file(entry_path(JournalPhase::started)), before);
    EXPECT_EQ(folder_names(journal->scope_folder()), (std::vector<std::string>{journal->entry_key() + ".started"}));
}

TEST_F(JournalEntryFile, RecordSizeLimitAtTheEdgeAndOnePast) {
    // Grow a string member of the reply until the record text is exactly the
    // largest allowed.
    Json reply = Json{{"content", ""}};
    const std::size_t overhead = journal_record_text("completed", journal->request_sha256(), &reply)->size();
    reply["content"] = std::string(kJournalRecordMaxBytes - overhead, 'x');
    ASSERT_EQ(journal_record_text("completed", journal->request_sha256(), &reply)->size(), kJournalRecordMaxBytes);
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::completed, &reply)), "ok");
    EXPECT_EQ(fs::file_size(entry_path(JournalPhase::completed)), kJournalFileMaxBytes);
    auto read = read_journal_entry(*journal, JournalPhase::completed);
    ASSERT_TRUE(read && *read) << code_of(read);
    EXPECT_TRUE(json_equal((*read)->reply, reply));

    fs::remove(entry_path(JournalPhase::completed));
    reply["content"] = std::string(kJournalRecordMaxBytes - overhead + 1, 'x');
    EXPECT_EQ(code_of(write_journal_entry(*journal, JournalPhase::completed, &reply)), "connector_journal_invalid");
    EXPECT_TRUE(folder_names(journal->scope_folder()).empty());
}

// A length the caller counted is the one the count would give; a wrong one
// fails the write and leaves nothing behind, and the cap holds for it too.
TEST_F(JournalEntryFile, ALengthCountedByTheCallerIsCheckedAgainstTheText) {
    auto any = [](const Json&) { return true; };
    Json reply = Json{{"content", Json{{"text", "a \"quoted\" line\n"}, {"n", 0.5}}}, {"input_tokens", 7}};
    const auto counted = journal_completed_record_size(journal->request_sha256(), reply, reply["content"], any);
    ASSERT_TRUE(counted);
    EXPECT_EQ(Result<std::size_t>(*counted), journal_record_size("completed", journal->request_sha256(), &reply));
    for (std::size_t wrong : {*counted - 1, *counted + 1}) {
        EXPECT_EQ(code_of(write_journal_entry(*journal, JournalPhase::completed, &reply, wrong)),
                  "connector_journal_invalid");
        EXPECT_TRUE(folder_names(journal->scope_folder()).empty());
    }
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::completed, &reply, *counted)), "ok");
    auto read = read_journal_entry(*journal, JournalPhase::completed);
    ASSERT_TRUE(read && *read) << code_of(read);
    EXPECT_TRUE(json_equal((*read)->reply, reply));

    fs::remove(entry_path(JournalPhase::completed));
    // Around a content string: its length plus two quotation marks.
    reply["content"] = "";
    const std::size_t around = journal_record_size("completed", journal->request_sha256(), &reply).value() - 2;
    reply["content"] = std::string(kJournalRecordMaxBytes + 1 - around - 2, 'x');
    const auto over = journal_completed_record_size(journal->request_sha256(), reply, reply["content"], any);
    ASSERT_EQ(over, kJournalRecordMaxBytes + 1);
    EXPECT_EQ(code_of(write_journal_entry(*journal, JournalPhase::completed, &reply, *over)), "connector_journal_invalid");
    EXPECT_TRUE(folder_names(journal->scope_folder()).empty());
}

// The record is written through a buffer of kJournalWriteChunkBytes: records that end just
// before, at and just after its edges, and cross it several times, are
// whole on disk and read back.
TEST_F(JournalEntryFile, RecordsAroundTheWriteBufferEdgesReadBack) {
    Json reply = Json{{"content", ""}};
    const std::size_t overhead = journal_record_text("completed", journal->request_sha256(), &reply)->size();
    constexpr std::size_t chunk = kJournalWriteChunkBytes;
    for (std::size_t size : {chunk - 1, chunk, chunk + 1, 3 * chunk, 3 * chunk + 1}) {
        // Escaped quotation marks, so that escapes fall on the edges too.
        std::string content(size - overhead, 'x');
        for (std::size_t i = 3; i < content.size(); i += 7) content[i] = '"';
        // Each quotation mark takes two bytes of the text.
        content.resize(content.size() - std::count(content.begin(), content.end(), '"'));
        auto text_size = [&] {
            reply["content"] = content;
            return journal_record_text("completed", journal->request_sha256(), &reply)->size();
        };
        // The cut took some quotation marks with it: plain bytes make up the
        // difference, one text byte each.
        const std::size_t short_text = text_size();
        ASSERT_LE(short_text, size);
        content.append(size - short_text, 'x');
        reply["content"] = content;
        ASSERT_EQ(journal_record_size("completed", journal->request_sha256(), &reply), Result<std::size_t>(size));
        ASSERT_EQ(journal_record_text("completed", journal->request_sha256(), &reply)->size(), size);
        ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::completed, &reply)), "ok") << size;
        EXPECT_EQ(fs::file_size(entry_path(JournalPhase::completed)), size + kJournalFileMinBytes) << size;
        auto read = read_journal_entry(*journal, JournalPhase::completed);
        ASSERT_TRUE(read && *read) << code_of(read);
        EXPECT_TRUE(json_equal((*read)->reply, reply)) << size;
        fs::remove(entry_path(JournalPhase::completed));
    }
}

// Notes whether a write got as far as creating its temporary file.
class WatchCreation {
public:
    WatchCreation() {
        created() = false;
        set_journal_write_observer(&note);
    }
    ~WatchCreation() { set_journal_write_observer(nullptr); }
    bool saw_creation() const { return created(); }

private:
    static std::atomic<bool>& created() {
        static std::atomic<bool> seen{false};
        return seen;
    }
    static void note(JournalWriteStep step) {
        if (step == JournalWriteStep::temporary_created) created() = true;
    }
};

// Refuses the string "refused" wherever it stands in the content.
bool refuse_marked(const Json& value) { return !(value.is_string() && value.get_ref<const std::string&>() == "refused"); }

// A "completed" reply is counted and checked on the file's own thread while
// its text is written. Nothing is created before that count has passed: a
// reply refused by the check (at its start or at its end), one no text can
// be written for and one a byte over the cap leave no trace, not even a
// temporary file for a moment. The largest allowed is written and reads back.
TEST_F(JournalEntryFile, ACompletedReplyIsCountedBeforeAnythingReachesTheDisk) {
    Json largest = Json{{"content", ""}};
    const std::size_t overhead = journal_record_text("completed", journal->request_sha256(), &largest)->size();
    largest["content"] = std::string(kJournalRecordMaxBytes - overhead, 'x');
    Json one_over = largest;
    one_over["content"] = std::string(kJournalRecordMaxBytes - overhead + 1, 'x');
    // About two MiB of rows around a first and a last one.
    auto rows = [](std::string first, std::string last) {
        Json list = Json::array({std::move(first)});
        for (int i = 0; i < 2000; ++i) list.push_back(std::string(1000, 'r'));
        list.push_back(std::move(last));
        return Json{{"content", Json{{"rows", std::move(list)}}}};
    };
    struct Case {
        const char* name;
        Json reply;
        const char* code;
    };
    const Case cases[] = {
        {"the largest record", largest, "ok"},
        {"one byte over", one_over, "connector_journal_invalid"},
        {"refused at the start", rows("refused", "r"), "connector_journal_invalid"},
        {"refused at the end", rows("r", "refused"), "connector_journal_invalid"},
        {"no text at the end", rows("r", "\xFF"), "connector_journal_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchCreation watch;
        EXPECT_EQ(code_of(write_completed_journal_entry(*journal, c.reply, c.reply.at("content"), refuse_marked)),
                  c.code);
        if (std::string_view(c.code) == "ok") {
            EXPECT_EQ(fs::file_size(entry_path(JournalPhase::completed)), kJournalFileMaxBytes);
            auto read = read_journal_entry(*journal, JournalPhase::completed);
            ASSERT_TRUE(read && *read) << code_of(read);
            EXPECT_TRUE(json_equal((*read)->reply, c.reply));
            fs::remove(entry_path(JournalPhase::completed));
        } else {
            EXPECT_FALSE(watch.saw_creation());
            EXPECT_TRUE(folder_names(journal->scope_folder()).empty());
        }
    }
}

// Fails the n-th write_all of the process from now on (1 = the next), once.
class FailNthWrite {
public:
    explicit FailNthWrite(int n) {
        countdown() = n;
        platform::set_file_write_fault(&fault);
    }
    ~FailNthWrite() { platform::set_file_write_fault(nullptr); }

private:
    static std::atomic<int>& countdown() {
        static std::atomic<int> left{0};
        return left;
    }
    static std::error_code fault(int, std::size_t) {
        if (countdown().fetch_sub(1) == 1) return std::make_error_code(std::errc::no_space_on_device);
        return {};
    }
};

// A large record goes to its file piece by piece while the next piece is
// prepared. The file system refusing one write (the header, the first, a
// middle or the last piece, or the tag) fails the write as an I/O failure with
// nothing left behind, even when the writes after it would succeed; the next
// write of the same record succeeds.
TEST_F(JournalEntryFile, AFileWriteFailingPartWayLeavesNothingBehind) {
    const Json reply = Json{{"content", std::string(4 * kJournalWriteChunkBytes, 'r')}};
    // Counted before the write, or alongside it.
    const std::function<Status()> writes[] = {
        [&] { return write_journal_entry(*journal, JournalPhase::completed, &reply); },
        [&] { return write_completed_journal_entry(*journal, reply, reply.at("content"), refuse_marked); },
    };
    for (const auto& write : writes) {
        // Writes: header, five pieces, tag.
        for (int failing : {1, 2, 3, 5, 6, 7}) {
            {
                FailNthWrite fail(failing);
                EXPECT_EQ(code_of(write()), "connector_journal_io_failed") << failing;
            }
            EXPECT_TRUE(folder_names(journal->scope_folder()).empty()) << failing;
            const auto absent = read_journal_entry(*journal, JournalPhase::completed);
            EXPECT_TRUE(absent && !*absent) << failing;
        }
        ASSERT_EQ(code_of(write()), "ok");
        auto read = read_journal_entry(*journal, JournalPhase::completed);
        ASSERT_TRUE(read && *read) << code_of(read);
        EXPECT_TRUE(json_equal((*read)->reply, reply));
        fs::remove(entry_path(JournalPhase::completed));
    }
}

// The file writes of large records run on threads that are kept. A child
// made by fork() has none of its parent's: its own large writes must not
// wait for threads that are not there.
TEST_F(JournalEntryFile, AForkedChildWritesLargeRecordsToo) {
    const Json reply = Json{{"content", std::string(3 * kJournalWriteChunkBytes, 'p')}};
    ASSERT_EQ(code_of(write_completed_journal_entry(*journal, reply, reply.at("content"), refuse_marked)), "ok");
    fs::remove(entry_path(JournalPhase::completed));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Status written = write_completed_journal_entry(*journal, reply, reply.at("content"), refuse_marked);
        ::_exit(written ? 0 : 1);
    }
    int status = 0;
    // A child stuck in its write is stopped after half a minute.
    for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
        if (waited == 300) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the child's write never ended";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto read = read_journal_entry(*journal, JournalPhase::completed);
    ASSERT_TRUE(read && *read) << code_of(read);
    EXPECT_TRUE(json_equal((*read)->reply, reply));
}

TEST_F(JournalEntryFile, FileLevelReadChecks) {
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::started, nullptr)), "ok");
    const auto valid = read_file(entry_path(JournalPhase::started));

    auto flipped = [&](std::size_t at) { auto b = valid; b[at] ^= 0x01; return b; };
    auto cut = [&](std::size_t size) { return std::vector<std::uint8_t>(valid.begin(), valid.begin() + size); };
    auto with_magic = [&](const char* magic) { auto b = valid; std::copy(magic, magic + 3, b.begin()); return b; };
    std::vector<std::uint8_t> largest(kJournalFileMaxBytes, 0x41);
    std::copy_n("CJ1", 3, largest.begin());
    std::vector<std::uint8_t> too_large(kJournalFileMaxBytes + 1, 0x41);
    std::copy_n("CJ1", 3, too_large.begin());
    std::vector<std::uint8_t> thirty(30, 0);
    std::copy_n("CJ1", 3, thirty.begin());

    struct Case { const char* name; std::vector<std::uint8_t> bytes; const char* code; };
    const std::vector<Case> cases = {
        {"intact", valid, "ok"},
        {"ciphertext byte changed", flipped(20), "connector_journal_authentication_failed"},
        {"nonce byte changed", flipped(5), "connector_journal_authentication_failed"},
        {"tag byte changed", flipped(valid.size() - 1), "connector_journal_authentication_failed"},
        {"last byte cut off", cut(valid.size() - 1), "connector_journal_authentication_failed"},
        {"cut to 31 bytes", cut(31), "connector_journal_authentication_failed"},
        {"cut to 30 bytes", cut(30), "connector_journal_invalid"},
        {"30 bytes with the magic", thirty, "connector_journal_invalid"},
        {"empty file", {}, "connector_journal_invalid"},
        {"magic CJ2", with_magic("CJ2"), "connector_journal_invalid"},
        {"magic cj1", with_magic("cj1"), "connector_journal_invalid"},
        {"largest size, garbage", largest, "connector_journal_authentication_failed"},
        {"one byte over the largest size", too_large, "connector_journal_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(entry_path(JournalPhase::started), c.bytes);
        EXPECT_EQ(read_code(JournalPhase::started), c.code);
    }
}

TEST_F(JournalEntryFile, FileUnderAnotherNameOrKeyFailsAuthentication) {
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::started, nullptr)), "ok");
    // Under the "completed" name of the same turn.
    fs::copy_file(entry_path(JournalPhase::started), entry_path(JournalPhase::completed));
    EXPECT_EQ(read_code(JournalPhase::completed), "connector_journal_authentication_failed");

    // Into the folder of another scope (another kind: other scope, other key),
    // under the name that turn's entry would have.
    auto other = bench.open(sample_turn(), "codex_subscription");
    ASSERT_TRUE(other);
    ASSERT_NE(other->scope_folder(), journal->scope_folder());
    fs::copy_file(entry_path(JournalPhase::started),
                  other->scope_folder() / journal_entry_name(other->entry_key(), JournalPhase::started));
    EXPECT_EQ(code_of(read_journal_entry(*other, JournalPhase::started)), "connector_journal_authentication_failed");

    // The same folder reopened after its key was replaced by another key.
    for (auto& [name, key] : bench.keys.entries) key[0] ^= 0xff;
    auto rekeyed = bench.open(sample_turn());
    ASSERT_TRUE(rekeyed);
    EXPECT_EQ(code_of(read_journal_entry(*rekeyed, JournalPhase::started)), "connector_journal_authentication_failed");
}

TEST_F(JournalEntryFile, EntryOfAChangedTurnDocumentIsABindingMismatch) {
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::started, nullptr)), "ok");
    Json changed = sample_turn();
    changed["body"]["model"] = "gpt-other";
    auto reopened = bench.open(changed);
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->entry_key(), journal->entry_key());
    EXPECT_EQ(code_of(read_journal_entry(*reopened, JournalPhase::started)), "connector_journal_binding_mismatch");
}

TEST_F(JournalEntryFile, SomethingOtherThanAFileUnderAnEntryName) {
    const fs::path started = entry_path(JournalPhase::started);
    fs::create_directory(started);
    EXPECT_EQ(read_code(JournalPhase::started), "connector_journal_invalid");
    fs::remove(started);

    // A link, even to a valid entry file, is never followed.
    const Json reply = sample_reply();
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::completed, &reply)), "ok");
    fs::create_symlink(entry_path(JournalPhase::completed), started);
    EXPECT_EQ(read_code(JournalPhase::started), "connector_journal_invalid");
    fs::remove(started);
    fs::create_symlink("/nonexistent/target", started);
    EXPECT_EQ(read_code(JournalPhase::started), "connector_journal_invalid");
    fs::remove(started);

    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    EXPECT_EQ(read_code(JournalPhase::started), "connector_journal_invalid");
}

// The name holds a file when it is checked and a link to that very file (a
// valid entry) when it is opened: the opening does not follow it either.
TEST_F(JournalEntryFile, ALinkSwappedInAfterTheCheckIsNotFollowed) {
    ASSERT_EQ(code_of(write_journal_entry(*journal, JournalPhase::started, nullptr)), "ok");
    struct Swap {
        static void observe(const platform::DirectoryFd& folder, const std::string& name) {
            const std::string moved = name + ".moved";
            ASSERT_EQ(::renameat(folder.get(), name.c_str(), folder.get(), moved.c_str()), 0);
            ASSERT_EQ(::symlinkat(moved.c_str(), folder.get(), name.c_str()), 0);
        }
    };
    set_journal_read_observer(&Swap::observe);
    const std::string code = read_code(JournalPhase::started);
    set_journal_read_observer(nullptr);
    EXPECT_EQ(code, "connector_journal_invalid");
    EXPECT_TRUE(fs::is_symlink(entry_path(JournalPhase::started)));
}

TEST_F(JournalEntryFile, RecordChecks) {
    const std::string hash = journal->request_sha256();
    struct Case { const char* name; JournalPhase phase; std::string record; const char* code; };
    const std::vector<Case> cases = {
        {"members reordered with white space", JournalPhase::started,
         " { \"reply\" : null ,\n \"request_sha256\" : \"" + hash + "\", \"phase\" : \"started\" } ", "ok"},
        {"started without reply", JournalPhase::started, R"({"phase":"started","request_sha256":")" + hash + "\"}", "ok"},
        {"completed without reply", JournalPhase::completed, R"({"phase":"completed","request_sha256":")" + hash + "\"}",
         "connector_journal_invalid"},
        {"completed with an array reply", JournalPhase::completed,
         R"({"phase":"completed","request_sha256":")" + hash + R"(","reply":[1]})", "connector_journal_invalid"},
        {"started with a reply", JournalPhase::started,
         R"({"phase":"started","request_sha256":")" + hash + R"(","reply":{}})", "connector_journal_invalid"},
        {"fourth member", JournalPhase::started,
         R"({"phase":"started","request_sha256":")" + hash + R"(","reply":null,"note":null})", "connector_journal_invalid"},
        {"repeated phase", JournalPhase::started,
         R"({"phase":"started","phase":"started","request_sha256":")" + hash + R"(","reply":null})", "connector_journal_invalid"},
        {"no phase", JournalPhase::started, R"({"request_sha256":")" + hash + R"(","reply":null})", "connector_journal_invalid"},
        {"no request hash", JournalPhase::started, R"({"phase":"started","reply":null})", "connector_journal_invalid"},
        {"phase not a string", JournalPhase::started,
         R"({"phase":1,"request_sha256":")" + hash + R"(","reply":null})", "connector_journal_invalid"},
        {"trailing text", JournalPhase::started,
         R"({"phase":"started","request_sha256":")" + hash + R"(","reply":null} x)", "connector_journal_invalid"},
        {"not JSON", JournalPhase::started, "started", "connector_journal_invalid"},
        {"empty record", JournalPhase::started, "", "connector_journal_invalid"},
        {"array record", JournalPhase::started, "[]", "connector_journal_invalid"},
        {"phase in upper case", JournalPhase::started,
         R"({"phase":"Started","request_sha256":")" + hash + R"(","reply":null})", "connector_journal_binding_mismatch"},
        {"phase of another file", JournalPhase::started,
         R"({"phase":"completed","request_sha256":")" + hash + R"(","reply":null})", "connector_journal_binding_mismatch"},
        {"request hash in upper case", JournalPhase::started,
         R"({"phase":"started","request_sha256":")" + std::string(64, 'A') + R"(","reply":null})",
         "connector_journal_binding_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(entry_path(c.phase), sealed_file(*journal, c.phase, c.record));
        EXPECT_EQ(read_code(c.phase), c.code);
        fs::remove(entry_path(c.phase));
    }
}

}  // namespace
}  // namespace velmo
