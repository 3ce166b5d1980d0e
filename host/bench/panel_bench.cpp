// gauge_bench's panel rows: one whole-panel frame with its picture, next to the same gauges' frames and pictures
// alone (each at its own size, nothing composed), measured in alternating samples so that drift moves both.
#include "panel_bench.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "panel_runtime.h"

namespace gauge_host {

namespace {

constexpr double PANEL_LIMIT_MS = 4.0;
constexpr double PANEL_MAX_RATIO = 1.3;
constexpr int WARM_UP_FRAMES = 100;
// A tablet's three device pixels to a CSS pixel: the panel at 3x, drawn at that size, within a third of a 60 Hz
// frame and at most this much dearer than its nine times as many pixels at 1x.
constexpr int LARGE_SCALE = 3;
constexpr double LARGE_LIMIT_MS = 5.0;
constexpr double LARGE_MAX_RATIO = 1.3;

// The approach's state with every gauge showing something: readouts lit, pointers in view, gear down.
const std::pair<std::uint32_t, double> PANEL_STATE[] = {
    {0x51, 268}, {0x356, 270}, {0x6B, 270}, {0x28, -6}, {0x29, 10}, {0x2C, 1}, {0x31, 1}, {0x6A, 1}, {0x305, 1},
    {0x355, 1}, {0x1F, 6.4}, {0x20, 108}, {0x176, 3.6}, {0x14C, 16383}, {0x14D, 16383}, {0x14E, 16383},
};

double now_seconds()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / frequency;
}

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

struct panel_costs {
    double panel_ms;
    double gauges_ms;
};

panel_costs measure(panel_window& panel, int scale, int samples)
{
    picture drawn;
    std::vector<picture> alone(panel.gauges().size());
    std::vector<double> whole;
    std::vector<double> parts;
    for (int s = 0; s < samples; ++s) {
        double start = now_seconds();
        panel.frame();
        panel.draw_into(drawn, scale);
        whole.push_back(now_seconds() - start);
        start = now_seconds();
        for (std::size_t i = 0; i < panel.gauges().size(); ++i) {
            instance& gauge = *panel.gauges()[i].gauge;
            gauge.frame();
            render_into(alone[i], gauge);
        }
        parts.push_back(now_seconds() - start);
    }
    return {1e3 * median(whole), 1e3 * median(parts)};
}

}  // namespace

void print_panel_bench(const std::string& config_path, const std::string& gauges_folder, int samples)
{
    const panel_config config = read_panel_config(config_path);
    panel_window panel(config, config.windows.front().number, {.gauges_folder = gauges_folder, .answers = nullptr});
    if (panel.any_failed())
        throw std::runtime_error(config_path + ": a gauge of the panel failed a check of the host");
    for (const auto& [token, value] : PANEL_STATE)
        panel.set({token, {}}, value);
    picture drawn;
    for (int i = 0; i < WARM_UP_FRAMES; ++i) {
        panel.frame();
        panel.draw_into(drawn);
    }
    std::printf("\npanel %s, %d x %d, %zu gauges, median of %d samples. alone: each gauge's frame and its picture "
                "at its own size, without the window\n\n",
                config_path.c_str(), panel.width(), panel.height(), panel.gauges().size(), samples);
    std::printf("%-14s %14s %10s %7s %8s  %s\n", "panel", "frame+draw ms", "alone ms", "ratio", "vs 1x", "target");
    double one_ms = 0.0;
    for (const int scale : {1, 2, LARGE_SCALE}) {
        // The first frames at a scale sample its bitmaps at that scale, once.
        for (int i = 0; i < 3; ++i) {
            panel.frame();
            panel.draw_into(drawn, scale);
        }
        const panel_costs c = measure(panel, scale, samples);
        const double ratio = c.panel_ms / c.gauges_ms;
        if (scale == 1)
            one_ms = c.panel_ms;
        const double pixels = static_cast<double>(scale) * scale;
        const double versus = c.panel_ms / one_ms;
        const char* target = "-";
        if (scale == 1)
            target = c.panel_ms < PANEL_LIMIT_MS && ratio <= PANEL_MAX_RATIO ? "met" : "MISSED";
        else if (scale == LARGE_SCALE)
            target = c.panel_ms < LARGE_LIMIT_MS && versus <= LARGE_MAX_RATIO * pixels ? "met" : "MISSED";
        char name[32];
        std::snprintf(name, sizeof name, "demo at %dx", scale);
        std::printf("%-14s %14.3f %10.3f %7.2f %8.2f  %s\n", name, c.panel_ms, c.gauges_ms, ratio, versus, target);
    }
    std::printf("\ntargets: the demo panel at 1x under %.0f ms a frame with its picture, at most %.1f times its "
                "gauges alone;\n         at %dx (gauges drawn at that size) under %.0f ms, at most %.1f x %d = %.1f "
                "times its 1x cost\n",
                PANEL_LIMIT_MS, PANEL_MAX_RATIO, LARGE_SCALE, LARGE_LIMIT_MS, LARGE_MAX_RATIO,
                LARGE_SCALE * LARGE_SCALE, LARGE_MAX_RATIO * LARGE_SCALE * LARGE_SCALE);
}

}  // namespace gauge_host
