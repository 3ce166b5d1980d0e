// gauge_host serve PANEL.cfg: the workbench, as the host's command line calls it.
#pragma once

#include <string>
#include <vector>

namespace gauge_host::workbench {

int serve_command(const std::vector<std::string>& args);

}  // namespace gauge_host::workbench
