// The scenario form: the steps of a run on one gauge instance, one a line, as `gauge_host scenario` reads them
// from a file and the workbench reads and writes them for a page.
//   set TOKEN VALUE | click X Y | frame [N] | render OUT.png [--night] [--scale K]     text after # is a comment
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input_error.h"
#include "text_values.h"
#include "render.h"

namespace gauge_host {

struct scenario_step {
    enum kind_t { set, click, frame, render } kind;
    std::uint32_t token = 0;
    double value = 0.0;
    int x = 0;
    int y = 0;
    int frames = 1;
    std::string output = {};
    render_options options = {};
};

// A step that is not in the form: what() is what is wrong with it, line the line it stands on (from 1).
// (an input_error of the argument kind, its line set)

// The steps of a scenario's text (a page's: its errors name no file, their line in input_error::line) or of a
// file (its errors "FILE:LINE: ..."), frame counts from 0 to max_frames, at most max_steps steps (a page's); throws
// input_error for the first bad line.
std::vector<scenario_step> parse_scenario(std::string_view text, int max_frames = COMMAND_MAX_FRAMES,
                                          std::size_t max_steps = SIZE_MAX);
std::vector<scenario_step> read_scenario(const std::string& path, int max_frames = COMMAND_MAX_FRAMES);

// The operands a scenario line and the render command's options share, with the same messages.
double scenario_value(std::string_view text, std::string_view token);
int scenario_coordinate(std::string_view text);
// A value as a scenario line writes it, read back to the same value: %.17g, or nan, inf and -inf.
std::string scenario_value_text(double value);

}  // namespace gauge_host
