#pragma once
// The GTK 3 / WebKitGTK 4.1 backend of the window and web-view host.

#include <memory>

#include "host/backend.h"

namespace velmo::host {

// Initialises GTK with the process arguments (GTK may take its own options
// out of them). A machine without a display still gets a backend; its build
// then fails with the host's description.
std::unique_ptr<Backend> make_gtk_backend(int& argc, char**& argv);

}  // namespace velmo::host
