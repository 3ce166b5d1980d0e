// The scenario form's reader and its value writer.
#include "scenario.h"

#include <cmath>
#include <cstdio>

#include "panel_runtime.h"
#include "text_lines.h"

namespace gauge_host {

namespace {

// Turns scenario text into a list of steps, and a value back into the text a step would hold. Both
// public readers wrap their input in a text_lines and share one loop, which cuts comments, splits
// a line into words and passes them to parse_step. A bad operand is thrown without a position and
// gains its line in that loop; the first error ends the reading, so no partial list is returned.
constexpr int MAX_COORDINATE = 1000000;

scenario_step render_step(const std::vector<std::string_view>& w)
{
    scenario_step draw{.kind = scenario_step::render};
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "--night") {
            draw.options.night = true;
        } else if (w[i] == "--scale") {
            if (i + 1 >= w.size())
                throw argument_error("--scale needs a scale");
            // The ++i consumes the operand too; otherwise the loop would take the 2 of '--scale 2'
            // for the output file.
            draw.options.scale = whole_or_throw(w[++i], 1, COMMAND_MAX_SCALE, "scale");
        } else if (is_option(w[i])) {
            throw unknown_option(w[i]);
        } else if (draw.output.empty()) {
            draw.output = w[i];
        } else {
            throw argument_error("render writes one file; " + in_quotes(w[i]) + " is one too many");
        }
    }
    if (draw.output.empty())
        throw argument_error("the step is 'render OUT.png [--night] [--scale K]'");
    return draw;
}

// Needs at least one word, since w[0] is read unchecked; the reading loop skips lines that have
// none.
scenario_step parse_step(const std::vector<std::string_view>& w, int max_frames)
{
    const std::string_view name = w[0];
    // Counts operands without the step's name and must run before w[1] or w[2] is read: 'click 10
    // 20' is three words, two operands.
    auto arity = [&](std::size_t low, std::size_t high, const char* form) {
        if (w.size() - 1 < low || w.size() - 1 > high)
            throw argument_error("the step is '" + std::string(form) + "'");
    };
    if (name == "set") {
        arity(2, 2, "set TOKEN VALUE");
        return {.kind = scenario_step::set, .token = token_or_throw(w[1]), .value = scenario_value(w[2], w[1])};
    }
    if (name == "click") {
        arity(2, 2, "click X Y");
        return {.kind = scenario_step::click, .x = scenario_coordinate(w[1]), .y = scenario_coordinate(w[2])};
    }
    if (name == "frame") {
        arity(0, 1, "frame [N]");
        return {.kind = scenario_step::frame,
                .frames = w.size() == 2 ? whole_or_throw(w[1], 0, max_frames, "frame count") : 1};
    }
    if (name == "render")
        return render_step(w);
    throw argument_error("unknown step " + in_quotes(name));
}

std::vector<scenario_step> read_scenario_from(text_lines& in, int max_frames, std::size_t max_steps)
{
    std::vector<scenario_step> steps;
    for (std::string line; in.next(line);) {
        const std::vector<std::string_view> w = words_of(std::string_view(line).substr(0, line.find('#')));
        if (w.empty())
            continue;
        // Blank and comment lines were skipped above, so they do not count towards the limit.
        if (steps.size() == max_steps)
            throw input_error(in.at(), "a scenario has at most " + std::to_string(max_steps) + " steps");
        try {
            steps.push_back(parse_step(w, max_frames));
        } catch (const input_error& error) {
            throw input_error(in.at(), error.what());
        }
    }
    return steps;
}

}  // namespace

std::vector<scenario_step> parse_scenario(std::string_view text, int max_frames, std::size_t max_steps)
{
    text_lines in(text, "");
    return read_scenario_from(in, max_frames, max_steps);
}

std::vector<scenario_step> read_scenario(const std::string& path, int max_frames)
{
    // The std::string selects the file constructor; a string_view here would select the in-memory
    // one and parse the path itself as steps.
    text_lines in(path, "scenario file");
    return read_scenario_from(in, max_frames, SIZE_MAX);
}

double scenario_value(std::string_view text, std::string_view token)
{
    return value_or_throw(text, "token " + std::string(token));
}

int scenario_coordinate(std::string_view text)
{
    const auto coordinate = parse_whole_text(text, -MAX_COORDINATE, MAX_COORDINATE);
    if (!coordinate)
        throw argument_error("bad click coordinate " + in_quotes(text) + ": give a whole number of gauge pixels");
    return *coordinate;
}

std::string scenario_value_text(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // Seventeen significant digits bring a finite double back exactly, so 0.1 is written
    // 0.10000000000000001. The longest result, such as -2.2250738585072014e-308, takes 24
    // characters and the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace gauge_host
