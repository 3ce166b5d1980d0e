// The FlightGear link as a source of the workbench's variables: `gauge_host serve PANEL.cfg --flightgear HOST:PORT`.
// Its state shows on the page's badge; its news go to the command's output.
#include <cstdio>

#include "flightgear.h"
#include "workbench.h"

namespace gauge_host::flightgear {

namespace {

class workbench_source : public workbench::variable_source {
public:
    workbench_source(mapping map, endpoint where) : link_(std::move(map), std::move(where)) {}

    std::string name() const override { return "flightgear"; }

    void before_frame(double) override
    {
        last_ = link_.take();
        for (const std::string& m : last_.messages) {
            std::printf("flightgear: %s\n", m.c_str());
            std::fflush(stdout);
        }
        for (const auto& [token, value] : last_.values)
            simulator::current().set_variable(token, value);
    }

    workbench::json status() const override
    {
        return {{"linked", last_.state == link_state::live},
                {"stale", last_.stale},
                {"subscribed", last_.subscribed},
                {"text", last_.status}};
    }

    std::optional<std::string> key_event(std::uint32_t id, std::uint32_t) override { return link_.send(id); }

private:
    link link_;
    link_snapshot last_;
};

}  // namespace

std::unique_ptr<workbench::variable_source> make_workbench_source(const std::string& address,
                                                                  const std::string& map_file)
{
    return std::make_unique<workbench_source>(read_mapping(map_file), parse_endpoint(address));
}

}  // namespace gauge_host::flightgear
