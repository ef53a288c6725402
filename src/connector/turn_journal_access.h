#pragma once
// How the turn commands open the turn journal: its keys in the credential
// store, the turn checks run before anything is derived from a turn, and the
// local data folder. One setting for the whole process.

#include "customer_journal/journal_scope.h"

namespace velmo {

const JournalSetting& turn_journal_setting();

}  // namespace velmo
