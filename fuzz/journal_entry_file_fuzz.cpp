// Journal entry files: any bytes under an entry's name read either as one of
// the file layer's refusals or as a record bound to this turn and phase;
// any plaintext sealed with the turn's key reads the same way, and a record
// that reads is written back to a file that reads to an equal record.

#include "customer_journal/journal_entry_file.h"
#include "fuzz_check.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace velmo;
namespace fs = std::filesystem;

namespace {

const Json& turn() {
    static const Json value{{"tenant_id", "t"}, {"user_id", "u"}, {"device_id", "d"}, {"execution_session_id", "s"},
                            {"invocation_id", "i"}, {"idempotency_key", "k"}};
    return value;
}

// One scratch journal for the whole run, removed at exit.
const TurnJournal& journal() {
    static std::optional<TurnJournal> opened;
    static fs::path root;
    if (!opened) {
        std::string pattern = (fs::temp_directory_path() / "velmo-fuzz-journal-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        std::atexit([] { std::error_code ignored; fs::remove_all(root, ignored); });
        TurnChecks checks;
        checks.customer = [](std::string_view, const Json&) -> Status { return {}; };
        checks.question_advisor = [](const Json&) -> Status { return {}; };
        const std::array<std::uint8_t, 32> key{7};
        auto journal = open_journal_scope(root, key, "openai_api", turn(), TurnFamily::customer, checks);
        if (!journal) std::abort();
        opened.emplace(std::move(*journal));
    }
    return *opened;
}

fs::path entry_path(JournalPhase phase) { return journal().scope_folder() / journal_entry_name(journal().entry_key(), phase); }

void put_file(JournalPhase phase, std::span<const std::uint8_t> bytes) {
    std::ofstream out(entry_path(phase), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void check_read(JournalPhase phase) {
    auto read = read_journal_entry(journal(), phase);
    if (!read) {
        const std::string& code = read.error().text();
        VELMO_FUZZ_CHECK(code == "connector_journal_invalid" || code == "connector_journal_authentication_failed" ||
                         code == "connector_journal_binding_mismatch");
        return;
    }
    VELMO_FUZZ_CHECK(read->has_value());
    const JournalRecord& record = **read;
    VELMO_FUZZ_CHECK(record.phase == journal_phase_name(phase));
    VELMO_FUZZ_CHECK(record.request_sha256 == journal().request_sha256());
    if (phase == JournalPhase::started) VELMO_FUZZ_CHECK(record.reply.is_null());
    if (phase == JournalPhase::completed) VELMO_FUZZ_CHECK(record.reply.is_object());

    // Written again by the writer, the record reads back equal.
    fs::remove(entry_path(phase));
    const Json* reply = record.reply.is_null() ? nullptr : &record.reply;
    auto written = write_journal_entry(journal(), phase, reply);
    if (!written) {
        // Only a record text over the size limit may fail to be written.
        VELMO_FUZZ_CHECK(written.error().text() == "connector_journal_invalid");
        return;
    }
    auto again = read_journal_entry(journal(), phase);
    VELMO_FUZZ_CHECK(again && *again && json_equal((*again)->reply, record.reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the phase; the rest is the file, then the
    // plaintext of a correctly sealed file.
    const JournalPhase phase = static_cast<JournalPhase>(data[0] % 3);
    const std::span<const std::uint8_t> rest(data + 1, size - 1);

    put_file(phase, rest);
    check_read(phase);

    std::array<std::uint8_t, 12> nonce{1, 2, 3};
    const std::string aad = "velmo-customer-journal-v1/" + journal().entry_key() + "/" + std::string(journal_phase_name(phase));
    auto sealed = journal().cipher().seal(nonce, as_bytes(aad), rest);
    VELMO_FUZZ_CHECK(sealed.has_value());
    std::vector<std::uint8_t> file{'C', 'J', '1'};
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed->begin(), sealed->end());
    put_file(phase, file);
    check_read(phase);
    fs::remove(entry_path(phase));
    return 0;
}
