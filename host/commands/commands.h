// The commands of gauge_host, each in its own file: the arguments after the command's name in, the exit status out
// (the codes are in command_line.h).
#pragma once

#include <string>
#include <vector>

namespace gauge_host {

int info_command(const std::vector<std::string>& args);
int render_command(const std::vector<std::string>& args);
int scenario_command(const std::vector<std::string>& args);
int panel_command(const std::vector<std::string>& args);
int serve_command(const std::vector<std::string>& args);
int flightgear_command(const std::vector<std::string>& args);

struct command_row {
    const char* name;
    int (*run)(const std::vector<std::string>& args);
};

// Every command, in the order the usage text gives them.
inline constexpr command_row COMMANDS[] = {
    {"info",       info_command},
    {"render",     render_command},
    {"scenario",   scenario_command},
    {"panel",      panel_command},
    {"serve",      serve_command},
    {"flightgear", flightgear_command},
};

}  // namespace gauge_host
