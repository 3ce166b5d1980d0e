// The workbench's web server: on 127.0.0.1 only, or on an address asked for, with an access token.
#pragma once

#include <optional>
#include <string>

#include "workbench.h"

namespace gauge_host::workbench {

struct serve_options {
    std::string panel_file;
    int port = 8400;         // 0 takes a free one
    int page_timeout = 300;  // seconds a page may stay silent before it is closed; the page pings every third
    // Where to listen beyond this machine (an IPv4 or IPv6 address, 0.0.0.0 for every interface), with the token
    // every request must carry; none: 127.0.0.1 only, no token.
    std::optional<std::string> listen;
    std::string token;
};

// Serves the session until Ctrl-C (or SIGTERM). False when it cannot listen, with the reason printed.
bool serve(session& live, const serve_options& options);

}  // namespace gauge_host::workbench
