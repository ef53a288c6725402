#pragma once
// Commands whose bodies are not built yet. Each answers with a well-formed
// code of its own area, so the page sees an ordinary failure instead of a
// missing command. The signatures are those the real bodies take: wiring a
// real body means pointing its line in command_table.cpp at it and deleting
// its placeholder here and in unbuilt_commands.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include "common/json_value.h"
#include "shell/command_result.h"

#include "common/error_code.h"
#include "host/host.h"

namespace velmo::unbuilt {

}  // namespace velmo::unbuilt
