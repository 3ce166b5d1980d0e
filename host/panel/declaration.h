// What a gauge declares it reads and sends: NAME.variables.txt beside its module, the build's copy of its folder's
// variables.txt (the form is in instruments.txt). The workbench labels its controls from it, `gauge_host info`
// prints it and `gauge_host panel` checks its settings against it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input_error.h"

namespace gauge_host {

struct declared_variable {
    std::uint32_t token = 0;
    std::string name;
    std::string unit;  // "" for none
    double low = 0.0;  // the range a control covers, and its step
    double high = 0.0;
    double step = 0.0;
    std::string meaning;
};

struct declared_event {
    std::uint32_t id = 0;
    std::string name;
    std::string meaning;
};

struct gauge_declaration {
    std::string file;  // "" when the module has none beside it
    std::vector<declared_variable> variables;
    std::vector<declared_event> events;

    const declared_variable* variable(std::uint32_t token) const;  // nullptr when not declared
    const declared_event* event(std::uint32_t id) const;
};

// The declaration beside the module file, or an empty one when it has none. A line that does not read throws
// input_error "FILE:LINE: what is wrong".
gauge_declaration read_declaration(const std::string& module_path);
gauge_declaration parse_declaration(std::string_view text, const std::string& file);

}  // namespace gauge_host
