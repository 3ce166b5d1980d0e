// gauge_host: the panel host's command line.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "flightgear.h"
#include "gauge_host.h"
#include "panel_runtime.h"
#include "render.h"
#include "workbench/serve_command.h"

namespace {

constexpr int EXIT_CHECK_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int MAX_SCALE = 16;
constexpr int MAX_FRAMES = 100000;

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

const char* RENDER_USAGE =
    "usage: gauge_host render MODULE.gau [--set TOKEN=VALUE]... [--click X,Y]... [--frames N] [--night]\n"
    "                         [--scale K] -o OUT.png\n"
    "Loads the module, creates one instance, sets the variables, runs one frame, makes the left clicks at\n"
    "the gauge points in order, runs N more frames (default 1) and draws the gauge into OUT.png.\n"
    "  --set TOKEN=VALUE  a simulator variable: TOKEN in hex (0x51) or decimal (81), VALUE any number,\n"
    "                     nan, inf and -inf included; repeat for more variables\n"
    "  --click X,Y        a left click at gauge pixel X,Y; repeat for more clicks\n"
    "  --frames N         frames after the clicks, 0 to 100000 (default 1)\n"
    "  --night            night lighting: every element not drawn bright is dimmed\n"
    "  --scale K          enlarge the picture K times (1 to 16), each gauge pixel a K x K block\n"
    "  -o OUT.png         the PNG file to write (RGBA; where the gauge is transparent, alpha is 0)\n";

const char* INFO_USAGE =
    "usage: gauge_host info MODULE.gau\n"
    "Loads the module, checks its linkage and records, and prints the gauge header, the element chain in drawing\n"
    "order (with every flag bit named), the mouse rectangles and the bitmap resources.\n";

const char* SCENARIO_USAGE =
    "usage: gauge_host scenario MODULE.gau FILE\n"
    "Loads the module, creates one instance and runs the steps of FILE in order, one step a line:\n"
    "  set TOKEN VALUE                      set a simulator variable (TOKEN hex 0x.. or decimal)\n"
    "  click X Y                            a left click at gauge pixel X, Y\n"
    "  frame [N]                            run N frames (default 1)\n"
    "  render OUT.png [--night] [--scale K] draw the gauge as the last frame left it\n"
    "Text after # is a comment. Nothing happens that no step says: a click made before the first frame\n"
    "is undone by a module's first-draw reset. Output paths are taken from the current directory.\n";

// A usage error: the message is one line, and the command exits with EXIT_USAGE.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

std::optional<int> parse_int(std::string_view text, int low, int high)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

std::uint32_t token_or_throw(std::string_view text)
{
    const auto token = gauge_host::parse_token_text(text);
    if (!token)
        throw usage_error("bad token " + quoted(text) + ": give it in hex (0x51) or decimal (81)");
    return *token;
}

double value_or_throw(std::string_view text, std::string_view token)
{
    const auto value = gauge_host::parse_number_text(text);
    if (!value)
        throw usage_error("bad value " + quoted(text) + " for token " + std::string(token) +
                          ": give a number, nan, inf or -inf");
    return *value;
}

int scale_or_throw(std::string_view text)
{
    const auto scale = parse_int(text, 1, MAX_SCALE);
    if (!scale)
        throw usage_error("bad scale " + quoted(text) + ": give a whole number from 1 to " + std::to_string(MAX_SCALE));
    return *scale;
}

int frames_or_throw(std::string_view text)
{
    const auto frames = parse_int(text, 0, MAX_FRAMES);
    if (!frames)
        throw usage_error("bad frame count " + quoted(text) + ": give a whole number from 0 to " +
                          std::to_string(MAX_FRAMES));
    return *frames;
}

int coordinate_or_throw(std::string_view text)
{
    const auto coordinate = parse_int(text, -1000000, 1000000);
    if (!coordinate)
        throw usage_error("bad click coordinate " + quoted(text) + ": give a whole number of gauge pixels");
    return *coordinate;
}

void require_module_file(const std::string& path)
{
    std::FILE* file = std::fopen(gauge_host::host_file_path(path).c_str(), "rb");
    if (file == nullptr)
        throw usage_error("no module file " + quoted(path));
    std::fclose(file);
}

// One step of a run on an instance.
struct step {
    enum kind_t { set, click, frame, render } kind;
    std::uint32_t token = 0;
    double value = 0.0;
    int x = 0;
    int y = 0;
    int frames = 1;
    std::string output = {};
    gauge_host::render_options options = {};
};

void run_steps(const std::string& path, const std::vector<step>& steps)
{
    gauge_host::simulator sim;
    gauge_host::module m(path);
    gauge_host::instance gauge(m, sim);
    for (const step& s : steps) {
        switch (s.kind) {
        case step::set: sim.set_variable(s.token, s.value); break;
        case step::click: gauge.click(s.x, s.y); break;
        case step::frame:
            for (int i = 0; i < s.frames; ++i)
                gauge.frame();
            break;
        case step::render: gauge_host::write_png(s.output, gauge_host::render(gauge, s.options)); break;
        }
    }
}

// Runs the steps, turning the host's failures into messages and exit codes.
int run(const std::string& path, const std::vector<step>& steps)
{
    try {
        run_steps(path, steps);
        return 0;
    } catch (const gauge_host::host_failure& failure) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), failure.what());
    } catch (const std::runtime_error& failure) {
        std::fprintf(stderr, "gauge_host: %s\n", failure.what());
    }
    return EXIT_CHECK_FAILED;
}

std::vector<step> render_steps(const std::vector<std::string>& args, std::string& module_path)
{
    std::vector<step> sets;
    std::vector<step> clicks;
    step frames{step::frame};
    step draw{step::render};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto operand = [&](const char* what) -> std::string_view {
            if (i + 1 >= args.size())
                throw usage_error(arg + " needs " + what);
            return args[++i];
        };
        if (arg == "--set") {
            const std::string_view assignment = operand("TOKEN=VALUE");
            const auto equals = assignment.find('=');
            if (equals == std::string_view::npos)
                throw usage_error("--set " + quoted(assignment) + " is not TOKEN=VALUE");
            const std::string_view token = assignment.substr(0, equals);
            sets.push_back({.kind = step::set, .token = token_or_throw(token),
                            .value = value_or_throw(assignment.substr(equals + 1), token)});
        } else if (arg == "--click") {
            const std::string_view point = operand("X,Y");
            const auto comma = point.find(',');
            if (comma == std::string_view::npos)
                throw usage_error("--click " + quoted(point) + " is not X,Y");
            clicks.push_back({.kind = step::click, .x = coordinate_or_throw(point.substr(0, comma)),
                              .y = coordinate_or_throw(point.substr(comma + 1))});
        } else if (arg == "--frames") {
            frames.frames = frames_or_throw(operand("a frame count"));
        } else if (arg == "--night") {
            draw.options.night = true;
        } else if (arg == "--scale") {
            draw.options.scale = scale_or_throw(operand("a scale"));
        } else if (arg == "-o" || arg == "--output") {
            draw.output = operand("an output file");
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw usage_error("unknown option " + quoted(arg));
        } else if (module_path.empty()) {
            module_path = arg;
        } else {
            throw usage_error("render takes one module; " + quoted(arg) + " is one too many");
        }
    }
    if (module_path.empty())
        throw usage_error("render needs a module");
    if (draw.output.empty())
        throw usage_error("render needs an output file: -o OUT.png");
    std::vector<step> steps = sets;
    steps.push_back({.kind = step::frame, .frames = 1});
    steps.insert(steps.end(), clicks.begin(), clicks.end());
    steps.push_back(frames);
    steps.push_back(draw);
    return steps;
}

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> found;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            ++i;
        std::size_t end = i;
        while (end < line.size() && !blank(line[end]))
            ++end;
        if (end > i)
            found.push_back(line.substr(i, end - i));
        i = end;
    }
    return found;
}

step scenario_step(const std::vector<std::string_view>& w)
{
    const std::string_view name = w[0];
    auto arity = [&](std::size_t low, std::size_t high, const char* form) {
        if (w.size() - 1 < low || w.size() - 1 > high)
            throw usage_error("the step is '" + std::string(form) + "'");
    };
    if (name == "set") {
        arity(2, 2, "set TOKEN VALUE");
        return {.kind = step::set, .token = token_or_throw(w[1]), .value = value_or_throw(w[2], w[1])};
    }
    if (name == "click") {
        arity(2, 2, "click X Y");
        return {.kind = step::click, .x = coordinate_or_throw(w[1]), .y = coordinate_or_throw(w[2])};
    }
    if (name == "frame") {
        arity(0, 1, "frame [N]");
        return {.kind = step::frame, .frames = w.size() == 2 ? frames_or_throw(w[1]) : 1};
    }
    if (name == "render") {
        step draw{.kind = step::render};
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (w[i] == "--night") {
                draw.options.night = true;
            } else if (w[i] == "--scale") {
                if (i + 1 >= w.size())
                    throw usage_error("--scale needs a scale");
                draw.options.scale = scale_or_throw(w[++i]);
            } else if (w[i].size() > 1 && w[i][0] == '-') {
                throw usage_error("unknown option " + quoted(w[i]));
            } else if (draw.output.empty()) {
                draw.output = w[i];
            } else {
                throw usage_error("render writes one file; " + quoted(w[i]) + " is one too many");
            }
        }
        if (draw.output.empty())
            throw usage_error("the step is 'render OUT.png [--night] [--scale K]'");
        return draw;
    }
    throw usage_error("unknown step " + quoted(name));
}

std::vector<step> scenario_steps(const std::string& file)
{
    std::FILE* in = std::fopen(gauge_host::host_file_path(file).c_str(), "rb");
    if (in == nullptr)
        throw usage_error("no scenario file " + quoted(file));
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        text.append(chunk, got);
    std::fclose(in);

    std::vector<step> steps;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        ++number;
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> w = words(line);
        if (w.empty())
            continue;
        try {
            steps.push_back(scenario_step(w));
        } catch (const usage_error& error) {
            throw usage_error(file + ":" + std::to_string(number) + ": " + error.what());
        }
    }
    return steps;
}

int usage_failure(const std::string& command, const std::string& message)
{
    std::fprintf(stderr, "gauge_host%s: %s (see gauge_host%s --help)\n", command.c_str(), message.c_str(),
                 command.c_str());
    return EXIT_USAGE;
}

bool asks_for_help(const std::vector<std::string>& args)
{
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h")
            return true;
    return false;
}

int render_command(const std::vector<std::string>& args)
{
    if (asks_for_help(args)) {
        std::fputs(RENDER_USAGE, stdout);
        return 0;
    }
    try {
        std::string module_path;
        const std::vector<step> steps = render_steps(args, module_path);
        require_module_file(module_path);
        return run(module_path, steps);
    } catch (const usage_error& error) {
        return usage_failure(" render", error.what());
    }
}

int scenario_command(const std::vector<std::string>& args)
{
    if (asks_for_help(args)) {
        std::fputs(SCENARIO_USAGE, stdout);
        return 0;
    }
    try {
        for (const std::string& arg : args)
            if (arg.size() > 1 && arg[0] == '-')
                throw usage_error("unknown option " + quoted(arg));
        if (args.size() != 2)
            throw usage_error("scenario takes a module and a scenario file");
        const std::vector<step> steps = scenario_steps(args[1]);
        require_module_file(args[0]);
        return run(args[0], steps);
    } catch (const usage_error& error) {
        return usage_failure(" scenario", error.what());
    }
}

int info_command(const std::vector<std::string>& args)
{
    if (asks_for_help(args)) {
        std::fputs(INFO_USAGE, stdout);
        return 0;
    }
    std::string path;
    try {
        for (const std::string& arg : args)
            if (arg.size() > 1 && arg[0] == '-')
                throw usage_error("unknown option " + quoted(arg));
        if (args.size() != 1)
            throw usage_error("info takes exactly one module");
        path = args[0];
        require_module_file(path);
    } catch (const usage_error& error) {
        return usage_failure(" info", error.what());
    }
    try {
        gauge_host::module m(path);
        std::fputs(gauge_host::describe(m).c_str(), stdout);
        return 0;
    } catch (const gauge_host::host_failure& failure) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), failure.what());
        return EXIT_CHECK_FAILED;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage_failure("", "no command given");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (command == "info")
        return info_command(args);
    if (command == "render")
        return render_command(args);
    if (command == "scenario")
        return scenario_command(args);
    if (command == "panel")
        return gauge_host::panel_command(args);
    if (command == "serve")
        return gauge_host::workbench::serve_command(args);
    if (command == "flightgear")
        return gauge_host::flightgear::flightgear_command(args);
    return usage_failure("", "unknown command " + quoted(command));
}
