// Placeholders of commands whose bodies are not built yet (see the header).
// Delete a command's lines here when its real body is wired in.
#include "main/unbuilt_commands.h"

namespace velmo::unbuilt {

}  // namespace velmo::unbuilt
