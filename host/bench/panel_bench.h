// gauge_bench's panel rows: the demo panel's whole frame and picture against its gauges alone.
#pragma once

#include <string>

namespace gauge_host {

// Prints the rows for the panel configuration, running its modules from the gauges folder. Throws on failure.
void print_panel_bench(const std::string& config_path, const std::string& gauges_folder, int samples);

}  // namespace gauge_host
