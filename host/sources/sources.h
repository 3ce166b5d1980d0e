// The outside sources of variables that are no link: recorded flights. The FlightGear link is in flightgear.h.
#pragma once

#include <memory>
#include <string>

#include "panel_runtime.h"
#include "variable_source.h"

namespace gauge_host {

// A recorded flight (the panel's CSV form), loaded and played by requests: "load" (file, text), "play", "stop",
// "seek" (time from the start, in seconds). Or loaded from a file, standing at its first row; throws
// input_error for a bad one.
std::unique_ptr<variable_source> make_recording_source();
std::unique_ptr<variable_source> make_recording_source_from_file(const std::string& file);
std::unique_ptr<variable_source> make_recording_source(recording played);

}  // namespace gauge_host
