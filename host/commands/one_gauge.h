// What the commands on one gauge instance share: the module file looked for, and a scenario's steps run.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"

namespace gauge_host {

// Throws input_error "no module file 'PATH'" when the file cannot be opened.
void require_module_file(const std::string& path);
// Runs the steps on one instance of the module: 0, or EXIT_CHECK_FAILED with the failure printed.
int run_scenario_steps(const std::string& path, const std::vector<scenario_step>& steps);
// A command that takes files only: "unknown option" for the first option among them.
void refuse_options(const std::vector<std::string>& args);

}  // namespace gauge_host
