// The FlightGear link as a source of a panel's variables, for every command that runs one: FlightGear's values
// (the last ones, while it is lost) before each frame, and the key events the mapping names written to it; the
// clicks made in FlightGear's own window made on the panel, and the gauges that keep their own position brought
// to FlightGear's.
#include <algorithm>
#include <map>

#include "flightgear.h"
#include "panel_runtime.h"
#include "variable_source.h"

namespace gauge_host::flightgear {

namespace {

constexpr auto FLUSH_LIMIT = std::chrono::seconds(3);
constexpr int AGREEMENT_CLICKS = 4;  // a gauge that does not reach FlightGear's position after this many is left

const panel_gauge* find_gauge(const panel_window& panel, const std::string& name)
{
    for (const panel_gauge& g : panel.gauges())
        if (g.line.gauge == name)
            return &g;
    return nullptr;
}

// The window point at the centre of a gauge pixel.
std::pair<double, double> window_point(const panel_gauge& g, double gauge_x, double gauge_y)
{
    return {g.line.x + (gauge_x + 0.5) * g.width / g.own_width, g.line.y + (gauge_y + 0.5) * g.height / g.own_height};
}

// One agreeing gauge: the position FlightGear last asked for, and whether the gauge is still on its way there.
struct agreeing {
    std::optional<std::size_t> target;
    bool pending = false;
    int clicks = 0;
    int drawn = 0;  // the gauge's draws when the target came or the last click went: its icon is looked at after
};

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
        std::vector<window_click> clicks = std::move(last_.clicks);  // some may have come with the first take
        last_ = link_.take();
        news_.insert(news_.end(), last_.messages.begin(), last_.messages.end());
        for (const auto& [token, value] : last_.values)
            panel.set(sim_variable{token, {}}, value);
        clicks.insert(clicks.end(), last_.clicks.begin(), last_.clicks.end());
        last_.clicks.clear();
        for (const window_click& c : clicks)
            click_from_window(panel, c);
        if (last_.sessions != sessions_) {
            sessions_ = last_.sessions;
            agreeing_.clear();  // a new connection: FlightGear's state may have changed while away
        }
        if (last_.state == link_state::live)
            for (const agreement& a : last_.agreements)
                agree(panel, a);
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

    std::optional<std::string> key_event(const gauge_host::key_event& event) override
    {
        if (clicking_for_agreement_)
            return "FlightGear holds that position already: not written";
        return link_.send(event.id);
    }

private:
    // A click made in FlightGear's window on the panel's picture or one gauge's.
    void click_from_window(panel_window& panel, const window_click& c)
    {
        double x = c.x * panel.width();
        double y = c.y * panel.height();
        if (c.view != "panel") {
            const panel_gauge* g = find_gauge(panel, c.view);
            if (g == nullptr) {
                news_.push_back("a click from FlightGear's window names no gauge of this panel: " + c.view);
                return;
            }
            x = g->line.x + c.x * g->width;
            y = g->line.y + c.y * g->height;
        }
        const panel_click at = panel.click(x, y, c.right ? MOUSE_RIGHTSINGLE : MOUSE_LEFTSINGLE);
        news_.push_back("click from FlightGear's window on " + c.view + " at window point " +
                        std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)) + ": " +
                        (at.gauge ? panel.gauges()[*at.gauge].line.gauge + ", " + std::to_string(at.callbacks) +
                                        " mouse callback(s)"
                                  : std::string("no gauge there")));
    }

    // FlightGear is the authority for a gauge that keeps its own position: when the position FlightGear asks for
    // changes (or the link goes live), the gauge's own click area is clicked, one click a frame, until its icon
    // shows that position. The element update of the frame after a click shows where the click put it.
    void agree(panel_window& panel, const agreement& a)
    {
        if (!a.frame)
            return;
        const panel_gauge* g = find_gauge(panel, a.gauge);
        const element* icon = g && g->gauge ? g->gauge->find(a.icon, ELEMENT_TYPE_ICON) : nullptr;
        if (icon == nullptr)
            return;
        agreeing& memory = agreeing_[a.gauge];
        if (memory.target != a.frame)
            memory = {a.frame, true, 0, g->gauge->plots()};
        // A gauge not drawn yet is at no position: its first draw sets its start, undoing a click before it. And a
        // gauge clicked on the page sends its event, whose write changes FlightGear's state at once, before its
        // icon has been updated: the icon is looked at only after a frame.
        if (!memory.pending || g->gauge->plots() == 0 || g->gauge->plots() <= memory.drawn)
            return;
        if (icon->icon_frame() == *a.frame) {
            memory.pending = false;
            if (memory.clicks > 0)
                news_.push_back(a.gauge + " brought to FlightGear's position (frame " + std::to_string(*a.frame) +
                                ") with " + std::to_string(memory.clicks) + " click(s) on its own click area");
            return;
        }
        const auto areas = g->gauge->owner().click_areas();
        const auto left = std::find_if(areas.begin(), areas.end(),
                                       [](const click_area& c) { return (c.flags & MOUSE_LEFTSINGLE) != 0; });
        if (left == areas.end() || memory.clicks >= AGREEMENT_CLICKS || g->own_width <= 0 || g->own_height <= 0) {
            memory.pending = false;
            news_.push_back(a.gauge + " cannot be brought to FlightGear's position (frame " +
                            std::to_string(*a.frame) + "): it shows frame " + std::to_string(icon->icon_frame()));
            return;
        }
        const auto [x, y] = window_point(*g, left->box.x + left->box.width / 2, left->box.y + left->box.height / 2);
        clicking_for_agreement_ = true;
        panel.click(x, y, MOUSE_LEFTSINGLE);
        clicking_for_agreement_ = false;
        ++memory.clicks;
        memory.drawn = g->gauge->plots();
    }

    link link_;
    link_snapshot last_;
    std::vector<std::string> news_;
    std::map<std::string, agreeing> agreeing_;  // by gauge name
    std::uint64_t sessions_ = 0;
    bool clicking_for_agreement_ = false;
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
