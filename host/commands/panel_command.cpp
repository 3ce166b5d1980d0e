// gauge_host panel: one window of a panel configuration run and drawn, or played through a recorded flight.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "declaration.h"
#include "sources.h"
#include "variable_source.h"
#include "flightgear.h"
#include "panel_runtime.h"

namespace gauge_host {

namespace {

constexpr auto FLIGHTGEAR_WAIT = std::chrono::seconds(10);

constexpr double MAX_FPS = 240.0;
constexpr double DEFAULT_FPS = 10.0;
// 67108864 pixels, just enough for a picture of 8192 x 8192.
constexpr std::size_t MAX_PICTURE_PIXELS = std::size_t{64} << 20;

const char* PANEL_USAGE =
    "usage: gauge_host panel PANEL.cfg [--window N] [--gauges DIR] [--answers FILE] [--set T=V]...\n"
    "                        [--click X,Y]... [--frames N] [--night] [--scale K] -o OUT.png\n"
    "       gauge_host panel PANEL.cfg [options] --recording FILE.csv [--fps N] -o FRAMES_DIR\n"
    "Loads every gauge of one window of the panel configuration (each module once, one instance per gauge\n"
    "line, all on one simulator), sets the variables, runs one frame, makes the left clicks, runs N more\n"
    "frames (default 1) and draws the window into OUT.png, one picture pixel per size_mm unit.\n"
    "  --window N         the [WindowNN] section to draw (default: the first in the file)\n"
    "  --gauges DIR       where FILE.gau of each gauge line is found (default: dist, or where there is\n"
    "                     none the program's own folder)\n"
    "  --answers FILE     what the simulator does with the gauges' key events (default: panels/answers.txt\n"
    "                     of the current folder, else the one beside gauge_host.exe; without a table every\n"
    "                     event is only logged)\n"
    "  --set T=V          a simulator variable: T a token in hex (0x51) or decimal, or a variable the answers\n"
    "                     table declares; V any number, nan and inf included; repeat for more\n"
    "  --click X,Y        a left click at window point X,Y (size_mm units), given to the gauge on top there\n"
    "                     at the gauge pixel it covers; its key events are answered at once\n"
    "  --frames N         frames after the clicks, 0 to 100000 (default 1)\n"
    "  --night            night lighting: the background and every element not drawn bright are dimmed\n"
    "  --scale K          K picture pixels per size_mm unit (1 to 16); gauges are resampled into their boxes\n"
    "  --recording FILE   play a recorded flight (CSV: time, then one column per token) from its first row\n"
    "                     to its last, one frame each 1/fps seconds, writing FRAMES_DIR/frame_NNNNN.png;\n"
    "                     clicks are made after the first frame\n"
    "  --fps N            frames per second of the recording's time (default 10, at most 240)\n"
    "  -o OUT             the PNG file to write, or with --recording the folder for the frames\n"
    "  --flightgear HOST:PORT  the variables from a running FlightGear (fgfs --httpd=PORT) through the\n"
    "                     mapping file (--map FILE, default panels/flightgear.map), which also sends the key\n"
    "                     events it names to FlightGear; exits 1 when FlightGear does not answer\n"
    "Each key event a gauge sends is printed with its answer. Bad input exits 2 with 'FILE:LINE: what is\n"
    "wrong'; a gauge whose module fails a check of the host is drawn greyed or left out, named in one line,\n"
    "and the command exits 1 after drawing the rest.\n";

// The optional members tell an option not given from one given with its default value, which the
// checks in parse and the choices in run depend on. The targets of --set stay as text because a
// name can only be checked once the answers table has been read.
struct panel_request {
    std::string config_path;
    std::optional<int> window;
    std::string gauges = default_gauges_folder();
    std::optional<std::string> answers;
    std::vector<std::pair<std::string, double>> sets;  // token or name as written, value
    std::vector<std::pair<int, int>> clicks;
    int frames = 1;
    bool night = false;
    int scale = 1;
    std::optional<std::string> recording;
    std::optional<double> fps;
    std::string output;
    std::optional<std::string> flightgear;
    std::string flightgear_map = flightgear::default_mapping_file();
};

// Options may come in any order, so the rules between them are checked after the loop. A repeated
// option replaces its earlier value, while --set and --click add up in the order given.
panel_request parse(const std::vector<std::string>& args)
{
    panel_request r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--window") {
            r.window = whole_or_throw(operand(args, i, "a window number"), 0, 9999, "window number");
        } else if (arg == "--gauges") {
            r.gauges = operand(args, i, "a folder");
        } else if (arg == "--answers") {
            r.answers = operand(args, i, "an answers file");
        } else if (arg == "--set") {
            const std::string_view assignment = operand(args, i, "T=V");
            // Splits at the first equals sign; whatever follows it, a second one included, is left
            // to value_or_throw. An empty target is refused here. The views look into the strings
            // of args, which outlive them.
            const auto equals = assignment.find('=');
            if (equals == std::string_view::npos || equals == 0)
                throw argument_error("--set " + in_quotes(assignment) + " is not T=V");
            const std::string_view target = assignment.substr(0, equals);
            r.sets.emplace_back(std::string(target), value_or_throw(assignment.substr(equals + 1), target));
        } else if (arg == "--click") {
            const std::string_view point = operand(args, i, "X,Y");
            const auto comma = point.find(',');
            if (comma == std::string_view::npos)
                throw argument_error("--click " + in_quotes(point) + " is not X,Y");
            // Negative coordinates pass, as in "10,-5": whether a point lies on a gauge is known
            // only once the window is loaded, and warn_of_click tells of it then.
            r.clicks.emplace_back(whole_or_throw(point.substr(0, comma), -PANEL_MAX_POSITION, PANEL_MAX_POSITION,
                                                 "click coordinate"),
                                  whole_or_throw(point.substr(comma + 1), -PANEL_MAX_POSITION, PANEL_MAX_POSITION,
                                                 "click coordinate"));
        } else if (arg == "--frames") {
            r.frames = whole_or_throw(operand(args, i, "a frame count"), 0, COMMAND_MAX_FRAMES, "frame count");
        } else if (arg == "--night") {
            r.night = true;
        } else if (arg == "--scale") {
            r.scale = whole_or_throw(operand(args, i, "a scale"), 1, COMMAND_MAX_SCALE, "scale");
        } else if (arg == "--recording") {
            r.recording = operand(args, i, "a recording file");
        } else if (arg == "--fps") {
            const std::string& text = operand(args, i, "a frame rate");
            const auto fps = parse_number_text(text);
            // Written as "not above 0" so that a NaN is refused too; a plain test for 0 or less
            // would let it through.
            if (!fps || !(*fps > 0.0) || *fps > MAX_FPS)
                throw argument_error("bad frame rate " + in_quotes(text) + ": give a number above 0, at most 240");
            r.fps = *fps;
        } else if (arg == "-o" || arg == "--output") {
            r.output = operand(args, i, "an output file");
        } else if (arg == "--flightgear") {
            r.flightgear = operand(args, i, "HOST:PORT");
        } else if (arg == "--map") {
            r.flightgear_map = operand(args, i, "a mapping file");
        } else {
            take_file_argument(r.config_path, arg, "panel", "configuration");
        }
    }
    if (r.config_path.empty())
        throw argument_error("panel needs a panel configuration");
    if (r.output.empty())
        throw argument_error(r.recording ? "panel needs a folder for the frames: -o FRAMES_DIR"
                                      : "panel needs an output file: -o OUT.png");
    if (r.fps && !r.recording)
        throw argument_error("--fps goes with --recording");
    // Looks through the arguments again because r.frames cannot tell whether it was set: without
    // the option it holds 1, as it does after "--frames 1".
    for (const std::string& arg : args)
        if (arg == "--frames" && r.recording)
            throw argument_error("--frames does not go with --recording: the recording's length and --fps say how many");
    return r;
}

// The variables of --set, each a token or a name the answers table declares.
std::vector<std::pair<sim_variable, double>> resolve_sets(const panel_request& r, const answers_table* answers)
{
    std::vector<std::pair<sim_variable, double>> out;
    for (const auto& [target, value] : r.sets) {
        sim_variable v;
        // The token form is tried first, so a declared name that also reads as a token is taken as
        // the token. Exactly one of token and name is filled in, and warn_of_unread_sets tells the
        // two kinds apart by the empty name.
        if (const auto token = parse_token_text(target)) {
            v.token = *token;
        } else {
            // Without an answers table no name is known, so only tokens are accepted.
            const bool declared = answers != nullptr &&
                                  std::any_of(answers->host_variables.begin(), answers->host_variables.end(),
                                              [&](const auto& h) { return h.first == target; });
            if (!declared)
                throw argument_error("bad token " + in_quotes(target) + ": " + TOKEN_FORMS +
                                  ", or a variable of the answers table");
            v.name = target;
        }
        out.emplace_back(v, value);
    }
    return out;
}

// Each event carries the index of its gauge in panel.gauges(). The module is shown without its
// extension: ALT.gau becomes ALT, and a file name without a dot stays whole, as rfind then gives
// npos.
void print_events(panel_window& panel)
{
    for (const panel_event& e : panel.take_events()) {
        const panel_gauge& g = panel.gauges()[e.gauge];
        std::printf("%s %s!%s: key event %s value %u: %s\n", g.line.key.c_str(),
                    g.line.file.substr(0, g.line.file.rfind('.')).c_str(), g.line.gauge.c_str(), hex(e.event.id).c_str(),
                    e.event.value, e.answer.c_str());
    }
}

// A warning never changes the exit status.
void warn(const std::string& what)
{
    std::fprintf(stderr, "gauge_host panel: warning: %s\n", what.c_str());
}

// A click that reaches no gauge, or a gauge where none of its click areas takes it, is most likely a slip in its
// numbers: it is run, and told.
void warn_of_click(const panel_window& panel, int x, int y, const panel_click& at)
{
    const std::string where = "--click " + std::to_string(x) + "," + std::to_string(y);
    // Without a gauge there is no gauge pixel to name, so the size of the window is told instead.
    if (!at.gauge) {
        warn(where + " reaches no gauge (the window is " + std::to_string(panel.width()) + " x " +
             std::to_string(panel.height()) + ")");
        return;
    }
    const panel_gauge& g = panel.gauges()[*at.gauge];
    // A failed gauge is left out, since report_failures names it with the reason.
    if (at.callbacks == 0 && !g.failed)
        warn(where + " reaches " + g.line.key + " " + g.line.gauge + " at its pixel " + std::to_string(at.x) + ", " +
             std::to_string(at.y) + ", where none of its click areas takes it");
}

// A token set that no gauge of the window reads or declares changes nothing drawn.
void warn_of_unread_sets(const panel_window& panel, const std::vector<std::pair<sim_variable, double>>& sets,
                         const std::string& gauges)
{
    for (const auto& [target, value] : sets) {
        // Names were already checked against the answers table by resolve_sets.
        if (!target.name.empty())
            continue;
        bool known = std::any_of(panel.tokens().begin(), panel.tokens().end(),
                                 [&](const token_use& use) { return use.token == target.token; });
        for (const panel_gauge& g : panel.gauges()) {
            try {
                // The test of known comes first, so no more declaration files are read once one
                // gauge is found to use the token.
                known = known || read_declaration(gauges + "/" + g.line.file).variable(target.token) != nullptr;
            } catch (const input_error&) {
                // A declaration that does not read is the workbench's and info's to tell.
            }
        }
        if (!known)
            warn("--set " + hex(target.token) + ": no gauge of the window reads or declares it");
    }
}

// Prints each failed gauge under the place of its line in the configuration and gives their
// number; run turns any number above 0 into status 1.
int report_failures(const panel_window& panel)
{
    int failed = 0;
    for (const panel_gauge& g : panel.gauges())
        if (g.failed) {
            std::fprintf(stderr, "%s: %s\n", g.line.at.text().c_str(), g.failure.c_str());
            ++failed;
        }
    return failed;
}

// Reads the configuration, the answers and the recording, and resolves the sets, before it
// connects to FlightGear, so that an error in those is told without waiting for the link. Then it
// builds the window and runs the frames, with or without a recording, and both ways share the
// ending: the link finished, the modules unloaded, the failures counted into the status.
int run(const panel_request& r)
{
    const panel_config config = read_panel_config(r.config_path);
    for (const std::string& warning : config.warnings)
        warn(warning);

    std::vector<std::string> answer_warnings;
    // The window gets a pointer into this table, so it is declared before the panel and outlives
    // it.
    const std::optional<answers_table> answers = find_answers(r.answers, answer_warnings);
    for (const std::string& warning : answer_warnings)
        warn(warning);
    const double fps = r.fps.value_or(DEFAULT_FPS);
    std::unique_ptr<variable_source> flight;
    double flight_seconds = 0.0;
    int flight_frames = 0;
    if (r.recording) {
        recording played = read_recording(*r.recording);
        // The length and the frame count are taken before played is moved into the source.
        flight_seconds = played.end - played.start;
        flight_frames = played.frame_count(fps, COMMAND_MAX_FRAMES);
        flight = make_recording_source(std::move(played));
    }
    const auto sets = resolve_sets(r, answers ? &*answers : nullptr);

    // Without --window the first section of the file is drawn, which needs a configuration with at
    // least one window.
    const int number = r.window ? *r.window : config.windows.front().number;
    std::unique_ptr<variable_source> live;
    if (r.flightgear)
        live = flightgear::make_flightgear_source(*r.flightgear, r.flightgear_map, FLIGHTGEAR_WAIT);
    // Plain pointers: flight and live keep the ownership and are declared before the panel, so
    // they are still there when it is destroyed. A source not asked for is left out of the list.
    std::vector<variable_source*> sources;
    for (variable_source* s : {flight.get(), live.get()})
        if (s != nullptr)
            sources.push_back(s);
    panel_window panel(config, number, {.gauges_folder = r.gauges, .answers = answers ? &*answers : nullptr,
                                        .sources = sources});
    for (const std::string& warning : panel.warnings())
        warn(warning);
    // Starts in 64 bits so that the product cannot overflow an int. A window of 1000 x 800 at
    // scale 8 gives 51200000 pixels and passes; at scale 10 it gives 80000000 and is refused,
    // before any frame is run.
    if (std::uint64_t{static_cast<std::uint32_t>(panel.width())} * r.scale * panel.height() * r.scale > MAX_PICTURE_PIXELS)
        throw argument_error("the window at scale " + std::to_string(r.scale) + " would be " +
                          std::to_string(panel.width() * r.scale) + " x " + std::to_string(panel.height() * r.scale) +
                          " pixels, more than this host draws");

    // Set in the order of the command line and before the first frame, so that frame already sees
    // the values.
    for (const auto& [target, value] : sets)
        panel.set(target, value);
    auto click_all = [&] {
        // The half puts the click in the middle of the unit named and not on its corner: 10,20 is
        // clicked at 10.5, 20.5.
        for (const auto& [x, y] : r.clicks)
            warn_of_click(panel, x, y, panel.click(x + 0.5, y + 0.5));
        print_events(panel);
    };

    // Before each frame: what the sources drive, and the link's news and changes of state printed.
    std::string link_status;
    auto run_sources = [&] {
        panel.run_sources(0.0);
        if (!live)
            return;
        // News goes to stderr each time, the state to stdout only when its text differs from the
        // one printed last, so a steady link gives one line however many frames are run.
        for (const std::string& news : live->take_news())
            std::fprintf(stderr, "flightgear: %s\n", news.c_str());
        const source_fields state = live->status();  // find_field points into it
        const source_value* text = find_field(state, "text");
        if (text != nullptr && std::get<std::string>(*text) != link_status) {
            link_status = std::get<std::string>(*text);
            std::printf("flightgear: %s\n", link_status.c_str());
        }
    };

    int status = 0;
    try {
        if (!flight) {
            run_sources();
            // Tested after the sources have run once. A link that is not live sets the status, but
            // the window is still run and drawn.
            if (live && !live->live())
                status = EXIT_CHECK_FAILED;
            // This frame comes before the clicks and is not counted by --frames: the default of 1
            // makes two frames in all, and 0 draws the window straight after the clicks.
            panel.frame();
            click_all();
            for (int i = 0; i < r.frames; ++i) {
                // There is no recording on this path, so without a link there is no source to run.
                if (live)
                    run_sources();
                panel.frame();
            }
            // Printed before the picture is written, so the events are told even if the writing
            // fails.
            print_events(panel);
            write_png(r.output, panel.draw(r.scale, r.night));
        } else {
            std::filesystem::create_directories(std::filesystem::path(windows_path(r.output)));
            // Kept outside the loop, so that one picture serves all the frames.
            picture drawn;
            for (int i = 0; i < flight_frames; ++i) {
                std::string ignored;
                // The time is worked out from the frame's number and not added up, so it does not
                // drift: at 10 frames a second frame 25 seeks to 2.5 s. The seek has to come
                // before run_sources, which passes the values on to the gauges.
                flight->handle({{"action", std::string("seek")}, {"time", i / fps}}, ignored);
                run_sources();
                panel.frame();
                // Between the first frame and its picture, so frame_00000.png is drawn with the
                // clicks already made.
                if (i == 0)
                    click_all();
                print_events(panel);
                panel.draw_into(drawn, r.scale, r.night);
                char name[32];
                // The padding makes the names sort in the order of time: frame 7 is written as
                // frame_00007.png.
                std::snprintf(name, sizeof name, "/frame_%05d.png", i);
                write_png(r.output + name, drawn);
            }
            std::printf("%d frames of %g s at %g frames a second in %s\n", flight_frames, flight_seconds, fps,
                        r.output.c_str());
        }
    } catch (const std::filesystem::filesystem_error& error) {
        // filesystem_error is itself a runtime_error, so its handler has to stand before the
        // general one to name the folder.
        std::fprintf(stderr, "gauge_host panel: cannot make %s: %s\n", r.output.c_str(), error.code().message().c_str());
        status = EXIT_CHECK_FAILED;
    } catch (const input_error&) {
        // Passed on to panel_command, so that bad input found this late still ends with status 2
        // and not 1.
        throw;
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "gauge_host panel: %s\n", error.what());
        status = EXIT_CHECK_FAILED;
    }
    // Reached after a failure in the block above as well. The news is taken once more after
    // finish(), so that what came up at the end is printed too.
    if (live) {
        live->finish();
        for (const std::string& news : live->take_news())
            std::fprintf(stderr, "flightgear: %s\n", news.c_str());
    }
    warn_of_unread_sets(panel, sets, r.gauges);
    // Unloaded before the failures are counted, so that a gauge marked as failed during the unload
    // is reported with the rest. The list of gauges is still read afterwards.
    panel.unload();
    if (report_failures(panel) > 0)
        status = EXIT_CHECK_FAILED;
    return status;
}

}  // namespace

// run_command answers --help and the inner handler takes the input errors, so that they are
// printed bare, as "FILE:LINE: what is wrong", without the command's name and the hint
// usage_failure adds. The status is EXIT_USAGE either way.
int panel_command(const std::vector<std::string>& args)
{
    return run_command(args, " panel", PANEL_USAGE, [&] {
        try {
            return run(parse(args));
        } catch (const input_error& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return EXIT_USAGE;
        }
    });
}

}  // namespace gauge_host
