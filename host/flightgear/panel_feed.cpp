// A panel run against FlightGear: its values before each frame, its writes for the gauges' key events.
#include <cstdio>

#include "flightgear.h"
#include "panel_runtime.h"

namespace gauge_host::flightgear {

namespace {

constexpr auto FLUSH_LIMIT = std::chrono::seconds(3);

// The command's bad input reads as the panel's own: "FILE:LINE: what is wrong", exit status 2.
mapping mapping_or_throw(const std::string& file)
{
    try {
        return read_mapping(file);
    } catch (const input_error& bad) {
        throw panel_input_error(bad.what());
    }
}

endpoint endpoint_or_throw(const std::string& address)
{
    try {
        return parse_endpoint(address);
    } catch (const input_error& bad) {
        throw panel_input_error(std::string("--flightgear: ") + bad.what());
    }
}

void print(const link_snapshot& s)
{
    for (const std::string& m : s.messages)
        std::fprintf(stderr, "flightgear: %s\n", m.c_str());
}

}  // namespace

panel_feed::panel_feed(const std::string& address, const std::string& map_file, std::chrono::milliseconds wait)
    : link_(mapping_or_throw(map_file), endpoint_or_throw(address))
{
    link_.wait_complete(wait, true);
}

panel_feed::~panel_feed()
{
    if (!link_.flush(FLUSH_LIMIT))
        std::fprintf(stderr, "flightgear: writes still under way were given up\n");
    print(link_.take());
}

bool panel_feed::apply(panel_window& panel)
{
    const link_snapshot s = link_.take();
    print(s);
    if (s.status != status_)
        std::printf("flightgear: %s\n", s.status.c_str());
    status_ = s.status;
    for (const auto& [token, value] : s.values)
        panel.set(sim_variable{token, {}}, value);
    return s.state == link_state::live;
}

std::optional<std::string> panel_feed::answer(const key_event& event)
{
    return link_.send(event.id);
}

}  // namespace gauge_host::flightgear
