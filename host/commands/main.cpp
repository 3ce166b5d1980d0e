// gauge_host: the panel host's command line, the commands as a table.
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "gauge_host.h"

namespace {

const char* USAGE =
    "usage: gauge_host info MODULE.gau\n"
    "       gauge_host render MODULE.gau [--set TOKEN=VALUE]... [--click X,Y]... [--frames N] [--night]\n"
    "                         [--scale K] -o OUT.png\n"
    "       gauge_host scenario MODULE.gau FILE\n"
    "       gauge_host panel PANEL.cfg [options] -o OUT.png   (gauge_host panel --help tells more)\n"
    "       gauge_host serve PANEL.cfg [--gauges DIR] [--port P] [--window N] [--flightgear HOST:PORT]\n"
    "       gauge_host flightgear check|record [--flightgear HOST:PORT] ...   (gauge_host flightgear --help)\n"
    "  info      print the gauge header, the element chain, the mouse areas and the bitmap resources\n"
    "  render    set variables, click, run frames and draw one gauge instance into a PNG file\n"
    "  scenario  run the steps of FILE on one gauge instance, drawing where it says\n"
    "  serve     the workbench: the panel live in a browser page on 127.0.0.1\n"
    "  flightgear  the link to a running FlightGear on its own: its state, or a recording of it\n"
    "gauge_host info --help, render --help, scenario --help and serve --help tell more.\n"
    "exit status: 0 done, 1 the module failed a check of the host (or a file could not be written), 2 usage error\n";

}  // namespace

// Takes no parameters: the arguments come from program_arguments, with the program itself at index
// 0. The status a command returns becomes that of the process.
int main()
{
    // Stands first so that it is in force for everything after it, the loading of modules
    // included.
    gauge_host::end_uncaught_faults_quietly("gauge_host");
    const std::vector<std::string> argv = gauge_host::program_arguments();
    // Also guards the two lines below, which need argv[1] and a valid begin() + 2.
    if (argv.size() < 2)
        return gauge_host::usage_failure("", "no command given");
    const std::string command = argv[1];
    // The command sees only what follows its name: "gauge_host info A.gau" calls info_command with
    // A.gau alone.
    const std::vector<std::string> args(argv.begin() + 2, argv.end());
    // Only help in the command's place is answered here; "gauge_host info --help" goes on to
    // info_command and its own text.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        return gauge_host::EXIT_DONE;
    }
    // Names have to match exactly, case included. A new command needs its row in COMMANDS to be
    // found here, and its lines in USAGE, which is not built from the table.
    for (const gauge_host::command_row& row : gauge_host::COMMANDS)
        if (command == row.name)
            return row.run(args);
    return gauge_host::usage_failure("", "unknown command " + gauge_host::in_quotes(command));
}
