// The workbench's web server, on 127.0.0.1 only.
#pragma once

#include <string>

#include "workbench.h"

namespace gauge_host::workbench {

struct serve_options {
    std::string panel_file;
    int port = 8400;         // 0 takes a free one
    int page_timeout = 300;  // seconds a page may stay silent before it is closed; the page pings every third
};

// Serves the session until Ctrl-C (or SIGTERM). False when it cannot listen, with the reason printed.
bool serve(session& live, const serve_options& options);

}  // namespace gauge_host::workbench
