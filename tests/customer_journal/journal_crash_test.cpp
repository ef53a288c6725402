// Real processes: a child killed (SIGKILL) at each step of an entry write,
// and two processes racing to publish the same entry.

#include "customer_journal/journal_entry_file.h"
#include "customer_journal/journal_turn_state.h"
#include "journal_test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace velmo {
namespace {

using namespace velmo::testing;
namespace fs = std::filesystem;

constexpr JournalWriteStep kSteps[] = {JournalWriteStep::temporary_created, JournalWriteStep::header_written,
                                       JournalWriteStep::data_flushed,      JournalWriteStep::linked,
                                       JournalWriteStep::temporary_removed, JournalWriteStep::folder_flushed};

JournalWriteStep g_kill_at;
int g_kill_in_write;  // which write of the child to stop in (1 = first)
int g_writes_seen;

void kill_at_step(JournalWriteStep step) {
    if (step == JournalWriteStep::temporary_created) ++g_writes_seen;
    if (g_writes_seen == g_kill_in_write && step == g_kill_at) ::raise(SIGKILL);
}

// One turn as the invocation command runs it: the journal decides whether the
// provider may be called; every call is counted in a file.
struct TurnRun {
    fs::path calls_file;
    std::string outcome;

    void provider_call() { std::ofstream(calls_file, std::ios::app) << "call\n"; }
    int calls() const {
        std::ifstream in(calls_file);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }

    // Returns the recorded reply, makes one call, or refuses.
    void invoke(const TurnJournal& journal) {
        auto state = read_journal_state(journal);
        if (!state) { outcome = state.error().text(); return; }
        if (auto* completed = std::get_if<JournalCompleted>(&*state)) {
            outcome = json_equal(completed->reply, sample_reply()) ? "recorded reply" : "wrong reply";
            return;
        }
        if (!std::holds_alternative<JournalAbsent>(*state)) { outcome = "connector_provider_outcome_uncertain"; return; }
        if (auto started = journal_mark_started(journal); !started) { outcome = started.error().text(); return; }
        provider_call();
        if (auto completed = journal_mark_completed(journal, sample_reply()); !completed) {
            outcome = completed.error().text();
            return;
        }
        outcome = "called";
    }
};

TEST(JournalCrash, ChildKilledAtEachStepOfAWrite) {
    for (int write = 1; write <= 2; ++write) {  // the "started" write, then the "completed" one
        for (JournalWriteStep step : kSteps) {
            SCOPED_TRACE("write " + std::to_string(write) + " step " + std::to_string(static_cast<int>(step)));
            JournalBench bench;
            // The scope and its key exist before the child runs, as they would
            // after the preparation command.
            ASSERT_TRUE(bench.open(sample_turn()));
            TurnRun run{bench.local_data.path() / "provider-calls"};

            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                g_kill_at = step;
                g_kill_in_write = write;
                g_writes_seen = 0;
                set_journal_write_observer(kill_at_step);
                auto journal = bench.open(sample_turn());
                if (journal) run.invoke(*journal);
                ::_exit(0);  // not reached when the step is hit
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not stopped";

            // After the restart: the state reads cleanly and decides.
            auto journal = bench.open(sample_turn());
            ASSERT_TRUE(journal);
            auto state = read_journal_state(*journal);
            ASSERT_TRUE(state) << state.error().text();
            const bool published = step != JournalWriteStep::temporary_created &&
                                   step != JournalWriteStep::header_written && step != JournalWriteStep::data_flushed;
            run.invoke(*journal);
            if (write == 1) {
                // Stopped while recording "started": before publication the
                // provider was never called, so the one call happens now.
                EXPECT_EQ(run.outcome, published ? "connector_provider_outcome_uncertain" : "called");
                EXPECT_EQ(run.calls(), published ? 0 : 1);
            } else {
                EXPECT_EQ(run.outcome, published ? "recorded reply" : "connector_provider_outcome_uncertain");
                EXPECT_EQ(run.calls(), 1);
            }
            // A retirement clears what the interrupted write left behind.
            ASSERT_TRUE(retire_journal_turn(*journal, std::nullopt));
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(journal->scope_folder()))
                names.push_back(entry.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{journal->entry_key() + ".retired"});
        }
    }
}

TEST(JournalCrash, TwoProcessesPublishingOneEntryLeaveExactlyOne) {
    for (int round = 0; round < 25; ++round) {
        JournalBench bench;
        auto journal = bench.open(sample_turn());
        ASSERT_TRUE(journal);
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t children[2];
        for (pid_t& child : children) {
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(gate[1]);
                char go;
                // Both wait until the parent closes the gate, then write at once.
                (void)!::read(gate[0], &go, 1);
                auto mine = bench.open(sample_turn());
                if (!mine) ::_exit(3);
                const Status written = write_journal_entry(*mine, JournalPhase::started, nullptr);
                ::_exit(written ? 0 : written.error() == "connector_journal_conflict" ? 1 : 2);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);
        int codes[2];
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
            ASSERT_TRUE(WIFEXITED(status));
            codes[i] = WEXITSTATUS(status);
        }
        std::sort(codes, codes + 2);
        EXPECT_EQ(codes[0], 0);
        EXPECT_EQ(codes[1], 1);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(journal->scope_folder()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{journal->entry_key() + ".started"});
        EXPECT_TRUE(std::holds_alternative<JournalStarted>(*read_journal_state(*journal)));
    }
}

}  // namespace
}  // namespace velmo
