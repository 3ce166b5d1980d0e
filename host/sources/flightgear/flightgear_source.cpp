// The FlightGear link as a source of a panel's variables, for every command that runs one: FlightGear's values
// (the last ones, while it is lost) before each frame, and the key events the mapping names written to it.
#include "flightgear.h"
#include "panel_runtime.h"
#include "variable_source.h"

namespace gauge_host::flightgear {

namespace {

constexpr auto FLUSH_LIMIT = std::chrono::seconds(3);

class flightgear_source : public variable_source {
public:
    flightgear_source(mapping map, endpoint where, std::chrono::milliseconds wait)
        : link_(std::move(map), std::move(where))
    {
        if (wait.count() > 0)
            link_.wait_complete(wait, true);
        last_ = link_.take();
        news_ = std::move(last_.messages);
    }

    void finish() override
    {
        if (!link_.flush(FLUSH_LIMIT))
            news_.push_back("writes still under way were given up");
        const link_snapshot last = link_.take();
        news_.insert(news_.end(), last.messages.begin(), last.messages.end());
    }

    std::string name() const override { return "flightgear"; }

    void before_frame(panel_window& panel, double) override
    {
        last_ = link_.take();
        news_.insert(news_.end(), last_.messages.begin(), last_.messages.end());
        for (const auto& [token, value] : last_.values)
            panel.set(sim_variable{token, {}}, value);
    }

    bool live() const override { return last_.state == link_state::live; }

    std::vector<std::string> take_news() override { return std::exchange(news_, {}); }

    source_fields status() const override
    {
        return {{"linked", last_.state == link_state::live},
                {"stale", last_.stale},
                {"subscribed", last_.subscribed},
                {"text", last_.status}};
    }

    std::optional<std::string> key_event(const gauge_host::key_event& event) override { return link_.send(event.id); }

private:
    link link_;
    link_snapshot last_;
    std::vector<std::string> news_;
};

}  // namespace

std::unique_ptr<variable_source> make_flightgear_source(const std::string& address, const std::string& map_file,
                                                        std::chrono::milliseconds wait)
{
    mapping map = read_mapping(map_file);
    endpoint where;
    try {
        where = parse_endpoint(address);
    } catch (const input_error& bad) {
        throw input_error(std::string("--flightgear: ") + bad.what());
    }
    return std::make_unique<flightgear_source>(std::move(map), std::move(where), wait);
}

}  // namespace gauge_host::flightgear
