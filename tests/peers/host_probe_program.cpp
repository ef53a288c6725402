// The probe hands every call that is not its own to the program's dispatcher.
#include "host_probe_commands.h"
#include "main/invoke_dispatcher.h"

namespace velmo::probe {

host::CommandHandler program_command_handler() { return &invoke_dispatcher; }

}  // namespace velmo::probe
