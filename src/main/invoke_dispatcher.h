#pragma once
// invoke_dispatcher: the program's single handler of page calls. It matches
// the command name exactly (byte for byte, no trimming or case folding) with
// the 42 commands of the table, runs a synchronous command on the calling
// thread and answers before it returns, and hands an asynchronous command to
// a detached task on the run time. It holds no state and takes no lock.

#include <span>

#include "host/host.h"
#include "shell/command_wrapper.h"

namespace velmo {

// True when the name is one of the program's commands. The call is consumed
// either way; an unknown name is released unanswered so that the host
// rejects it with its own not-found text.
bool invoke_dispatcher(host::IpcCall call);

// The command table: every command's name and mode.
std::span<const shell::CommandEntry> command_table();

}  // namespace velmo
