#include "main/invoke_dispatcher.h"

#include <algorithm>

#include "common/async_runtime.h"

namespace velmo {

bool invoke_dispatcher(host::IpcCall call) {
    const auto table = command_table();
    const auto entry = std::ranges::find(table, std::string_view(call.command), &shell::CommandEntry::name);
    if (entry == table.end()) return false;
    if (entry->mode == shell::CommandMode::synchronous) {
        entry->run(shell::PendingCall(std::move(call)));
        return true;
    }
    try {
        // The task owns the call from here on; should it never run, its frame
        // is destroyed and the call's ReplyOnce answers.
        spawn_detached(entry->task(shell::PendingCall(std::move(call))));
    } catch (...) {
    }
    return true;
}

}  // namespace velmo
