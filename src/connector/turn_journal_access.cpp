/*
 * Builds, on first use, the one journal setting shared by every turn command: the credential key
 * store, the two turn checks and a function that reports the local data folder.
 */
#include "connector/turn_journal_access.h"

#include "customer_journal/credential_key_store.h"
#include "customer_turn/customer_turn_contract.h"
#include "customer_turn/question_advisor_turn_contract.h"
#include "platform/user_folders.h"

namespace velmo {

const JournalSetting& turn_journal_setting() {
    // Built once, never destroyed: tasks may open journals until the end.
    static const JournalSetting* const setting = [] {
        auto* made = new JournalSetting();
        made->keys = &credential_key_store();
        made->checks.customer = [](std::string_view kind, const Json& turn) {
            return validate_customer_turn(kind, turn);
        };
        made->checks.question_advisor = [](const Json& turn) { return check_question_advisor_turn(turn); };
        // The folder is looked up each time the journal asks for it, not fixed when the setting is
        // built.
        made->local_data_folder = [] { return platform::local_data_folder(); };
        return made;
    }();
    return *setting;
}

}  // namespace velmo
