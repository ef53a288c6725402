#pragma once
// Options of the GTK backend that only a test build of the host sets: the
// shipped program always runs with the defaults (no injected script, no
// developer tools, no console echo).

#include <memory>
#include <optional>
#include <string>

#include "host/backend.h"

namespace velmo::host {

struct GtkBackendOptions {
    std::optional<std::string> probe_script;  // honoured only in a VELMO_HOST_PROBE build
    bool developer_tools = false;
    bool console_to_stdout = false;
    // The memory limit of the web processes, in MiB, at which the engine
    // ends them (honoured only in a VELMO_HOST_PROBE build).
    std::optional<unsigned> web_memory_limit_mib;
};

#ifdef VELMO_HOST_PROBE
std::unique_ptr<Backend> make_gtk_backend_with_options(GtkBackendOptions options);
#endif

}  // namespace velmo::host
