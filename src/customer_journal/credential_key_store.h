#pragma once
// The journal's and the delivery records' keys in the program's credential
// store, behind the narrow key-store interface.

#include "customer_journal/journal_key_store.h"

namespace velmo {

// The process-wide credential store, through its lock and raw-bytes entries.
KeyStoreAccess& credential_key_store();

}  // namespace velmo
