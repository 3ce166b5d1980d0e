// gauge_host serve: the workbench's command line.
#include <cstdio>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "access.h"
#include "command_line.h"
#include "flightgear.h"
#include "panel_runtime.h"
#include "commands.h"
#include "sources.h"
#include "server.h"
#include "workbench.h"

namespace gauge_host {

namespace {

// Turns the command line into session options, serving options and a list of variable sources,
// then runs a session behind the server until serve returns. Parsing ends before the session is
// created, so a bad argument starts nothing. The sources join the session before serving begins.
// Afterwards the session is unloaded explicitly, so that failures found at that point still count
// in the exit status.
const char* SERVE_USAGE =
    "usage: gauge_host serve PANEL.cfg [--gauges DIR] [--port P] [--listen ADDRESS] [--window N] [--answers FILE]\n"
    "                        [--recording FILE.csv] [--flightgear HOST:PORT [--map FILE]]\n"
    "Runs the panel's window live, frame after frame, and serves the workbench page on 127.0.0.1 only:\n"
    "the panel drawn as it runs, a control for every variable its gauges read, clicks, key events,\n"
    "failed checks, day and night, pause and single frames, scenarios, recordings, and a reload of\n"
    "every module whose file is rebuilt; and the display view (/display, /display?gauge=NAME), the panel or\n"
    "one gauge filling a screen. Ctrl-C stops it and unloads every module.\n"
    "  --gauges DIR      where the configuration's gauge files are (default dist, or where there is none\n"
    "                    the program's own folder)\n"
    "  --port P          the port to listen on (default 8400; 0 takes a free one)\n"
    "  --page-timeout S  seconds a page may stay silent before it is closed (default 300; 5 to 86400): the\n"
    "                    page pings every third of it while it is open\n"
    "  --listen ADDRESS  listen on this address instead (0.0.0.0: every network of this machine), for anyone\n"
    "                    who has the printed address with its access token: a random one, or the setting\n"
    "                    GAUGE_HOST_TOKEN (at least 16 letters, digits and - _ . ~)\n"
    "  --window N        the window of the configuration to show (default 0)\n"
    "  --answers FILE    what the simulator does with key events (default panels/answers.txt)\n"
    "  --flightgear HOST:PORT  the variables from a running FlightGear (fgfs --httpd=PORT) through the mapping\n"
    "                    file (--map FILE, default panels/flightgear.map), which also sends the key events it\n"
    "                    names to FlightGear; the link's state shows on the page\n";

// The options that plug an outside source of variables into the frame loop, one row each: the option, what it
// takes, and the maker of the source (which throws input_error for an operand it cannot use).
struct source_option {
    const char* option;
    const char* operand;
    const char* help;
    // A plain function pointer, which lets the whole table be constexpr.
    std::unique_ptr<variable_source> (*make)(const std::string& operand);
};

// A new row is enough to add an option: the parser finds it through find_source_option, usage()
// prints its help line, and serve_command calls its maker.
constexpr source_option SOURCE_OPTIONS[] = {
    {"--recording", "FILE.csv", "a recorded flight, loaded and ready to play", make_recording_source_from_file},
};

// Matches the whole argument and returns nullptr when no row fits, which sends the argument on to
// be taken as the panel file. The pointer leads into the static table, so it stays valid while
// serve_command keeps it.
const source_option* find_source_option(const std::string& arg)
{
    for (const source_option& o : SOURCE_OPTIONS)
        if (arg == o.option)
            return &o;
    return nullptr;
}

std::string usage()
{
    std::string text = SERVE_USAGE;
    for (const source_option& o : SOURCE_OPTIONS) {
        std::string left = std::string("  ") + o.option + " " + o.operand;
        // Pads to column 20, where the help texts above begin, but leaves at least one space after
        // a longer option. "  --recording FILE.csv" has 22 characters, so it is widened to 23.
        left.resize(std::max<std::size_t>(left.size() + 1, 20), ' ');
        text += left + o.help + "\n";
    }
    return text;
}

}  // namespace

int serve_command(const std::vector<std::string>& args)
{
    using namespace workbench;
    session_options options;
    serve_options serving;
    // Only the row and its operand are kept while parsing. The sources are made later, once the
    // session exists, in the order the options were given.
    std::vector<std::pair<const source_option*, std::string>> sources;
    std::string flightgear_address;
    std::string flightgear_map = flightgear::default_mapping_file();
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // Ends the command as soon as it is met: later arguments are not looked at, but an
            // error in an earlier one has already been reported.
            if (arg == "--help" || arg == "-h") {
                std::fputs(usage().c_str(), stdout);
                return EXIT_DONE;
            } else if (arg == "--gauges") {
                options.gauges_dir = operand(args, i, "a folder");
            } else if (arg == "--port") {
                serving.port = whole_or_throw(operand(args, i, "a port"), 0, 65535, "port");
            } else if (arg == "--page-timeout") {
                serving.page_timeout = whole_or_throw(operand(args, i, "seconds"), 5, 86400, "page timeout");
            } else if (arg == "--listen") {
                serving.listen = operand(args, i, "an address");
                if (!is_address(*serving.listen))
                    throw argument_error("bad listen address '" + *serving.listen +
                                         "': an IPv4 or IPv6 address such as 0.0.0.0 or 192.168.1.20");
            } else if (arg == "--answers") {
                options.answers_file = operand(args, i, "an answers file");
            } else if (arg == "--window") {
                options.window = whole_or_throw(operand(args, i, "a window number"), 0, WINDOW_MAX_NUMBER, "window number");
            } else if (arg == "--flightgear") {
                flightgear_address = operand(args, i, "HOST:PORT");
            } else if (arg == "--map") {
                flightgear_map = operand(args, i, "a mapping file");
            } else if (const source_option* source = find_source_option(arg)) {
                sources.push_back({source, operand(args, i, source->operand)});
            } else {
                take_file_argument(options.panel_file, arg, "serve", "panel");
            }
        }
        if (options.panel_file.empty())
            throw argument_error("serve needs a panel configuration");
        // The token is settled only when --listen is given. An unset GAUGE_HOST_TOKEN is turned
        // into an empty string, and an empty token is replaced by a random one, so serving on a
        // chosen address does not start without a token. A setting that token_setting rejects is
        // reported as a bad argument rather than replaced.
        if (serving.listen) {
            try {
                serving.token = token_setting().value_or("");
            } catch (const std::invalid_argument& bad) {
                throw argument_error(bad.what());
            }
            if (serving.token.empty())
                serving.token = random_token();
        }
    } catch (const input_error& error) {
        return usage_failure(" serve", error.what());
    }
    serving.panel_file = options.panel_file;
    int status = 0;
    try {
        // Lives inside the try block, so the session is already destroyed when one of the handlers
        // below prints its message.
        session live(options);
        // This source, made without a file, is added on every run. Those from the table's options
        // follow, and FlightGear comes last.
        live.add_source(make_recording_source());
        for (const auto& [source, operand] : sources)
            live.add_source(source->make(operand));
        if (!flightgear_address.empty())
            live.add_source(flightgear::make_flightgear_source(flightgear_address, flightgear_map));
        status = serve(live, serving) ? EXIT_DONE : EXIT_CHECK_FAILED;
        // Unloading is a check of its own: one failure here changes the status to
        // EXIT_CHECK_FAILED even when serve ended well. Every failure is printed, not just the
        // first.
        for (const std::string& failure : live.unload()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            status = EXIT_CHECK_FAILED;
        }
    } catch (const input_error& bad) {
        // Operands that parsing let through unexamined end up here, such as a recording its maker
        // cannot use. They count as wrong usage, not as a failed check.
        std::fprintf(stderr, "gauge_host serve: %s\n", bad.what());
        return EXIT_USAGE;
    } catch (const host_failure& failure) {
        // host_failure derives from std::runtime_error, so this handler must stand before the
        // general one, which would otherwise take it and name the command instead of the panel
        // file.
        std::fprintf(stderr, "%s: %s\n", options.panel_file.c_str(), failure.what());
        return EXIT_CHECK_FAILED;
    } catch (const std::runtime_error& failure) {
        std::fprintf(stderr, "gauge_host serve: %s\n", failure.what());
        return EXIT_CHECK_FAILED;
    }
    std::printf("workbench: every module unloaded\n");
    std::fflush(stdout);
    return status;
}

}  // namespace gauge_host
