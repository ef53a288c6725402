#pragma once
// The GTK 3 / WebKitGTK 4.1 backend of the window and web-view host.

#include <memory>

#include "host/backend.h"

namespace velmo::host {

// Initialises GTK without the process arguments: options of the window
// system on the command line (a display, fatal warnings) must not change the
// program, which ignores every argument but its own. The display comes from
// the environment. A machine without a display still gets a backend; its
// build then fails with the host's description.
std::unique_ptr<Backend> make_gtk_backend();

}  // namespace velmo::host
