// The real modules under hostile inputs and long lives: seeded fuzzing of every variable, click and service code,
// load and unload many times over, the unusual lifecycle orders a panel host may use, and a second copy of each
// module loaded at another base address. Records are read through the host by their documented offsets.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>

#include "pe_image.h"
#include "test_support.h"

using namespace gauge_host;
namespace mouse_rect = offsets::mouse_rect;

namespace {

std::string show(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g [%016llX]", value,
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
    return text;
}

// Equal to the bit, but any two not-a-numbers count as equal: which operand's payload survives an addition is
// the compiler's choice.
bool same(double a, double b)
{
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// --- What each instrument reads, sends and may change ---------------------------------------------------------

// Checks of one instance right after an element update; position is the selector's as the update saw it.
using update_check = std::string (*)(const instance& gauge, int position);

// The rules of one instrument beyond what the registry says of it (the tokens it reads, the events it sends).
struct instrument_rules {
    std::string name;
    std::set<std::uint32_t> may_hide;         // base ids of the elements a callback may hide (strings: 0xFFFFFFFF)
    std::set<std::uint32_t> may_brighten;     // idem, bright bit
    std::uint32_t to_position_0 = 0;          // selector instruments: the events of the two moves
    std::uint32_t to_position_1 = 0;
    update_check after_update = nullptr;
};

// An instrument as a run sees it: its registry entry and its rules.
struct instrument : instrument_rules {
    std::vector<std::uint32_t> tokens;        // every simulator variable it reads
    std::set<std::uint32_t> events;           // every key event it may send
    bool rules_known = false;                 // without rules, any element may be hidden and brightened
};

bool selector(const instrument& which)
{
    return which.to_position_1 != 0;
}

double relative_angle(double a, double b)
{
    const double x = (a + 360.0) - b;
    return x > 359.0 ? x - 360.0 : x;
}

std::string element_name(const element& e)
{
    return std::string(element_kind_name(e.type)) + " " + hex(e.resource_id);
}

std::string expect_value(const element& e, int axis, double expected)
{
    if (same(e.value[axis], expected))
        return "";
    return element_name(e) + " value[" + std::to_string(axis) + "] is " + show(e.value[axis]) + ", expected " +
           show(expected);
}

std::string expect_shown(const element& e, bool shown)
{
    if (e.hidden() != shown)
        return "";
    return element_name(e) + (shown ? " is hidden, expected shown" : " is shown, expected hidden");
}

// Down and locked is green and any other value above 100 red; what a light shows up to 100 is the module's
// choice of frame.
std::string check_wheelstatus(const instance& gauge, int)
{
    for (const element& e : gauge.elements()) {
        if (e.type != ELEMENT_TYPE_ICON)
            continue;
        const double x = simulator::current().variable(peek<std::uint32_t>(e.record, offsets::icon::SOURCE_VAR));
        std::string broken;
        if (x == 16383.0)
            broken = expect_value(e, 0, 2.0);
        else if (x > 100.0)
            broken = expect_value(e, 0, 1.0);
        else if (x == 0.0)
            broken = expect_value(e, 0, 0.0);
        if (!broken.empty())
            return broken + " for " + show(x);
    }
    return "";
}

std::string check_compasscard(const instance& gauge, int)
{
    const double course = simulator::current().variable(tokens::HSI_COURSE);
    const double heading = simulator::current().variable(tokens::HSI_HEADING);
    const double gs_gate = simulator::current().variable(tokens::HSI_GS_GATE);
    const double nav_gate = simulator::current().variable(tokens::HSI_NAV_GATE);
    const double hdg_gate = simulator::current().variable(tokens::HSI_HDG_GATE);
    const double power = simulator::current().variable(tokens::HSI_POWER);
    const double to_from = simulator::current().variable(tokens::HSI_TO_FROM);
    const double course_angle = relative_angle(course, heading);
    std::optional<bool> nav_shown;  // the rule between these two cases is the module's own
    if (power != 1.0 && nav_gate == 0.0)
        nav_shown = true;
    if (power == 1.0 && nav_gate != 0.0)
        nav_shown = false;
    struct rule {
        std::uint32_t type;
        std::uint32_t id;
        double values[3];
        std::optional<bool> shown;
    };
    const rule rules[] = {
        {ELEMENT_TYPE_SPRITE, 0x1200, {0.0, 0.0, heading}, true},
        {ELEMENT_TYPE_NEEDLE, 0x2500, {relative_angle(simulator::current().variable(tokens::HSI_BUG), heading)}, true},
        {ELEMENT_TYPE_SLIDER, 0x2000, {0.0, simulator::current().variable(tokens::HSI_GLIDESLOPE)}, gs_gate == 1.0},
        {ELEMENT_TYPE_SLIDER, 0x2100, {0.0, simulator::current().variable(tokens::HSI_GLIDESLOPE)}, gs_gate == 1.0},
        {ELEMENT_TYPE_NEEDLE, 0x2600, {course_angle}, to_from == 1.0},
        {ELEMENT_TYPE_NEEDLE, 0x2700, {course_angle}, to_from == -1.0},
        {ELEMENT_TYPE_NEEDLE, 0x1700, {course_angle}, true},
        {ELEMENT_TYPE_SPRITE, 0x2200, {simulator::current().variable(tokens::HSI_DEVIATION), 0.0, course_angle}, true},
        {ELEMENT_TYPE_ICON, 0x1800, {0.0}, nav_shown},
        {ELEMENT_TYPE_ICON, 0x1900, {0.0}, !(power == 1.0 && hdg_gate == 1.0)},
    };
    for (const rule& r : rules) {
        const element* e = gauge.find(r.id, r.type);
        if (e == nullptr)
            return "no " + std::string(element_kind_name(r.type)) + " " + hex(r.id) + " in the chain";
        for (int axis = 0; axis < 3; ++axis)
            if (auto broken = expect_value(*e, axis, r.values[axis]); !broken.empty())
                return broken;
        if (r.shown)
            if (auto broken = expect_shown(*e, *r.shown); !broken.empty())
                return broken;
    }
    return "";
}

constexpr std::size_t DME_LONGEST_TEXT = 42;

std::string check_rangereadout(const instance& gauge, int position)
{
    const bool powered = simulator::current().variable(tokens::DME_POWER) == 1.0;
    int strings = 0;
    for (const element& e : gauge.elements()) {
        std::string broken;
        const bool bright = (e.image_flags() & IMAGE_USE_BRIGHT) != 0;
        if (e.type == ELEMENT_TYPE_STRING) {
            const int set = strings++ / 3;  // DME 1 readouts, then DME 2
            broken = expect_shown(e, powered && position == set);
            if (broken.empty())
                broken = expect_value(e, 0, 0.0);
            if (broken.empty() && !bright)
                broken = element_name(e) + " is not bright";
            if (broken.empty() && e.text.size() > DME_LONGEST_TEXT)
                broken = element_name(e) + " wrote " + std::to_string(e.text.size()) + " characters: " + e.text;
        } else if (e.type == ELEMENT_TYPE_ICON && e.resource_id == 0x1300) {
            broken = expect_value(e, 0, position);
            if (broken.empty())
                broken = expect_shown(e, true);
        } else if (e.type == ELEMENT_TYPE_ICON && e.resource_id == 0x100) {
            broken = expect_value(e, 0, 0.0);
            if (broken.empty())
                broken = expect_shown(e, powered);
            if (broken.empty() && !bright)
                broken = "the legend is not bright";
        }
        if (!broken.empty())
            return broken;
    }
    return "";
}

std::string check_tankvalve(const instance& gauge, int position)
{
    const element* lever = gauge.find(0x1100, ELEMENT_TYPE_ICON);
    if (lever == nullptr)
        return "no lever icon 0x1100 in the chain";
    return expect_value(*lever, 0, position);
}

const instrument_rules RULES[] = {
    {
        .name = "wheelstatus",
        .may_hide = {},
        .may_brighten = {},
        .after_update = check_wheelstatus,
    },
    {
        .name = "compasscard",
        .may_hide = {0x2000, 0x2100, 0x2600, 0x2700, 0x1800, 0x1900},
        .may_brighten = {},
        .after_update = check_compasscard,
    },
    {
        .name = "rangereadout",
        .may_hide = {0xFFFFFFFF, 0x100},
        .may_brighten = {0xFFFFFFFF, 0x100},
        .to_position_0 = 0x100FB,
        .to_position_1 = 0x100FC,
        .after_update = check_rangereadout,
    },
    {
        .name = "tankvalve",
        .may_hide = {},
        .may_brighten = {},
        .to_position_0 = 0x101A5,
        .to_position_1 = 0x101A6,
        .after_update = check_tankvalve,
    },
};

// The registry's instruments with their rules.
const std::vector<instrument> INSTRUMENT_TABLE = [] {
    std::vector<instrument> table;
    for (const test_support::instrument& entry : test_support::INSTRUMENTS) {
        instrument which;
        which.name = entry.name;
        for (const instrument_rules& rules : RULES)
            if (rules.name == entry.name) {
                static_cast<instrument_rules&>(which) = rules;
                which.rules_known = true;
            }
        which.tokens = entry.reads;
        which.events = {entry.sends.begin(), entry.sends.end()};
        table.push_back(which);
    }
    return table;
}();

// Every token any instrument reads: each module is fed all of them, its own and the others'.
std::vector<std::uint32_t> all_tokens()
{
    std::set<std::uint32_t> tokens;
    for (const instrument& which : INSTRUMENT_TABLE)
        tokens.insert(which.tokens.begin(), which.tokens.end());
    return {tokens.begin(), tokens.end()};
}

// An icon's value names a frame that exists: a whole number below frame_count whose bitmap the module holds.
bool valid_frame(const element& e)
{
    const double value = e.value[0];
    const auto frames = peek<std::int32_t>(e.record, offsets::icon::FRAME_COUNT);
    if (!(value >= 0.0 && value < frames) || value != std::floor(value))
        return false;
    const auto k = static_cast<std::size_t>(value);
    return k < e.bitmaps.size() && e.bitmaps[k] != nullptr;
}

// --- A module driven step by step, with every check after every step ------------------------------------------

enum class act { create, create_only, initialize, frame, update, draw, click, service, kill };

struct action {
    act kind;
    std::size_t slot = 0;
    int x = 0;
    int y = 0;
    std::uint32_t word = 0;   // click: mouse flags; service: code
    std::uint32_t extra = 0;  // service: extra data
};

std::string describe(const action& a)
{
    static const char* const names[] = {"create",      "create (not initialized)", "initialize", "frame", "update",
                                        "draw",        "click",                    "service",    "kill"};
    std::string text = names[static_cast<int>(a.kind)] + std::string(" ") + static_cast<char>('a' + a.slot);
    if (a.kind == act::click)
        text += " at (" + std::to_string(a.x) + ", " + std::to_string(a.y) + ") flags " + hex(a.word);
    if (a.kind == act::service)
        text += " code " + hex(a.word) + " extra " + hex(a.extra);
    return text;
}

constexpr std::size_t SLOTS = 3;

class run {
public:
    explicit run(const instrument& which)
        : which_(which), module_(std::make_unique<module>(test_support::dist_module(which.name)))
    {
        for (std::byte* record : module_->chain()) {
            const auto id = peek<std::uint32_t>(record, offsets::element::RESOURCE_ID);
            std::uint32_t changeable = which.rules_known ? 0 : IMAGE_HIDDEN | IMAGE_USE_BRIGHT;
            if (which.may_hide.contains(id))
                changeable |= IMAGE_HIDDEN;
            if (which.may_brighten.contains(id))
                changeable |= IMAGE_USE_BRIGHT;
            records_.push_back({record, peek<std::uint32_t>(record, offsets::element::IMAGE_FLAGS), changeable});
        }
        const bitmap* face = module_->find_bitmap(peek<std::uint32_t>(module_->root(), offsets::element::RESOURCE_ID));
        face_width_ = face ? face->width : 0;
        face_height_ = face ? face->height : 0;
    }

    module& loaded() { return *module_; }
    bool alive(std::size_t slot) const { return gauges_[slot] != nullptr; }
    int face_width() const { return face_width_; }
    int face_height() const { return face_height_; }

    // Performs one step; returns "" or the first rule broken, by the module or in the host's own checks.
    std::string step(const action& a)
    {
        const std::size_t events_before = simulator::current().key_events().size();
        const int position_at_update = position_;
        int callbacks = 0;
        bool updated = false;
        try {
            std::unique_ptr<instance>& gauge = gauges_[a.slot];
            switch (a.kind) {
            case act::create: gauge = std::make_unique<instance>(*module_, instance::start::initialized); break;
            case act::create_only: gauge = std::make_unique<instance>(*module_, instance::start::created); break;
            case act::initialize: gauge->initialize(); break;
            case act::frame:
                gauge->frame();
                updated = true;
                first_draw();
                break;
            case act::update:
                gauge->update();
                updated = true;
                break;
            case act::draw:
                gauge->draw();
                first_draw();
                break;
            case act::click: callbacks = gauge->click(a.x, a.y, a.word); break;
            case act::service:
                gauge->service(static_cast<std::int32_t>(a.word), a.extra);
                if (a.word == PANEL_SERVICE_PRE_DRAW)
                    first_draw();
                break;
            case act::kill:
                gauge->kill();
                gauge.reset();
                break;
            }
        } catch (const host_failure& failure) {
            return std::string("host failure: ") + failure.what();
        }
        std::string broken = check_events(events_before, a.kind == act::click ? callbacks : 0);
        if (broken.empty())
            broken = check_flags();
        if (broken.empty() && updated)
            broken = check_update(*gauges_[a.slot], position_at_update);
        // The service log grows with every call; nothing here reads it.
        simulator::current().clear_logs();
        return broken;
    }

    // Kills what is still alive and unloads the module.
    std::string finish()
    {
        for (std::size_t slot = 0; slot < SLOTS; ++slot)
            if (alive(slot))
                if (std::string broken = step({act::kill, slot}); !broken.empty())
                    return broken;
        module_.reset();
        return "";
    }

private:
    struct watched_record {
        const std::byte* record;
        std::uint32_t load_flags;
        std::uint32_t changeable;
    };

    void first_draw()
    {
        if (!first_draw_done_)
            position_ = 0;
        first_draw_done_ = true;
    }

    std::string check_events(std::size_t from, int callbacks)
    {
        const auto& events = simulator::current().key_events();
        if (events.size() - from != static_cast<std::size_t>(callbacks))
            return std::to_string(events.size() - from) + " key events for " + std::to_string(callbacks) +
                   " mouse callbacks";
        for (std::size_t i = from; i < events.size(); ++i) {
            const key_event& event = events[i];
            if (!which_.events.contains(event.id) || event.value != 0)
                return "key event " + hex(event.id) + " value " + hex(event.value) + " is not one it may send";
            if (!selector(which_))
                continue;
            const std::uint32_t expected = position_ == 1 ? which_.to_position_0 : which_.to_position_1;
            if (event.id != expected)
                return "a click at position " + std::to_string(position_) + " sent " + hex(event.id) + ", expected " +
                       hex(expected);
            position_ = position_ == 1 ? 0 : 1;
        }
        return "";
    }

    std::string check_flags() const
    {
        for (const watched_record& r : records_) {
            const auto flags = peek<std::uint32_t>(r.record, offsets::element::IMAGE_FLAGS);
            if (((flags ^ r.load_flags) & ~r.changeable) != 0)
                return "element " + hex(peek<std::uint32_t>(r.record, offsets::element::RESOURCE_ID)) + " image_flags " + hex(flags) +
                       " (load value " + hex(r.load_flags) + ")";
        }
        return "";
    }

    std::string check_update(const instance& gauge, int position) const
    {
        for (const element& e : gauge.elements())
            if (e.type == ELEMENT_TYPE_ICON && !valid_frame(e))
                return element_name(e) + " selects " + show(e.value[0]) + ", not one of its frames";
        return which_.after_update != nullptr ? which_.after_update(gauge, position) : "";
    }

    const instrument& which_;
    std::unique_ptr<module> module_;
    std::array<std::unique_ptr<instance>, SLOTS> gauges_;  // after the module: destroyed first
    std::vector<watched_record> records_;
    int face_width_ = 0;
    int face_height_ = 0;
    int position_ = 0;
    bool first_draw_done_ = false;
};

std::string input_values(const instrument& which)
{
    std::string text;
    for (std::uint32_t token : which.tokens)
        text += "\n  " + hex(token) + " = " + show(simulator::current().variable(token));
    return text;
}

// The centre of the module's first click area, or a point outside every area when it has none.
std::pair<int, int> first_click_point(const module& m)
{
    for (const std::byte* rect : m.mouse_rects())
        if (peek<std::uint32_t>(rect, mouse_rect::RECT_TYPE) == 2)
            return {peek<std::int32_t>(rect, mouse_rect::X) + peek<std::int32_t>(rect, mouse_rect::WIDTH) / 2,
                    peek<std::int32_t>(rect, mouse_rect::Y) + peek<std::int32_t>(rect, mouse_rect::HEIGHT) / 2};
    return {-1, -1};
}

class Robustness : public ::testing::TestWithParam<std::size_t> {
protected:
    test_support::test_simulator sim;
    static const instrument& which() { return INSTRUMENT_TABLE[GetParam()]; }
};

// --- Fuzzing ---------------------------------------------------------------------------------------------------

std::vector<double> extreme_values()
{
    using d = std::numeric_limits<double>;
    using f = std::numeric_limits<float>;
    const auto from_bits = [](std::uint64_t bits) { return std::bit_cast<double>(bits); };
    return {
        d::quiet_NaN(), -d::quiet_NaN(), d::signaling_NaN(), from_bits(0x7FF0000000000001),
        from_bits(0xFFFFFFFFFFFFFFFF),
        d::infinity(), -d::infinity(), d::max(), -d::max(), d::min(), -d::min(), d::denorm_min(), -d::denorm_min(),
        from_bits(0x000FFFFFFFFFFFFF), -from_bits(0x000FFFFFFFFFFFFF),
        f::max(), -f::max(), f::min(), -f::min(), f::denorm_min(), -f::denorm_min(),
        std::nextafter(static_cast<double>(f::max()), d::infinity()),  // narrows to the largest float
        3.4028235677973366e38,                                         // narrows to infinity
        0.0, -0.0, 1.0, -1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), -1.0 - 0x1p-30,  // narrows to -1
        2.0, 3.0, 0.5, -0.5, 100.0, std::nextafter(100.0, 200.0), 100.5, 990.0, 990.0 + 0x1p-20, 990.5, 999.95,
        16383.0, std::nextafter(16383.0, 0.0), std::nextafter(16383.0, 1e9), 16384.0, 359.0, 359.5, 360.0, -360.0,
        720.0, 1e300, -1e300, 0x1p31, -0x1p31, 0x1p32, 0x1p53, 0x1p63, 0x1p64, 1e38, -1e38,
    };
}

double random_value(std::mt19937_64& random, const std::vector<double>& extremes)
{
    switch (random() % 4) {
    case 0:
    case 1: return extremes[random() % extremes.size()];
    case 2: return std::bit_cast<double>(random());
    default: return std::uniform_real_distribution<double>(-2000.0, 20000.0)(random);
    }
}

std::uint32_t random_mouse_flags(std::mt19937_64& random)
{
    static const std::uint32_t known[] = {MOUSE_LEFTSINGLE, MOUSE_RIGHTSINGLE, MOUSE_MIDDLESINGLE, MOUSE_LEFTDRAG,
                                          MOUSE_LEFTRELEASE, MOUSE_MOVE, 0x00200000, 0x20200000, 0, 0xFFFFFFFF};
    switch (random() % 3) {
    case 0: return known[random() % std::size(known)];
    case 1: return known[random() % std::size(known)] | known[random() % std::size(known)];
    default: return static_cast<std::uint32_t>(random());
    }
}

// Half the codes near the ones a panel sends, half anywhere in the 32-bit range.
std::uint32_t random_service_code(std::mt19937_64& random)
{
    if (random() % 2 == 0)
        return static_cast<std::uint32_t>(static_cast<int>(random() % 18) - 2);
    return static_cast<std::uint32_t>(random());
}

std::uint64_t environment_number(const char* name, std::uint64_t otherwise)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : otherwise;
}

// Each instrument is fuzzed with these seeds, one test each. GAUGE_FUZZ_SEED replays another seed in their place;
// GAUGE_FUZZ_STEPS makes runs longer or shorter.
constexpr std::uint64_t FUZZ_SEEDS[] = {1, 2, 3};

class Fuzzing : public ::testing::TestWithParam<std::tuple<std::size_t, std::uint64_t>> {
protected:
    test_support::test_simulator sim{false};  // the long runs keep no log of service calls
    static const instrument& which() { return INSTRUMENT_TABLE[std::get<0>(GetParam())]; }
    static std::uint64_t seed() { return environment_number("GAUGE_FUZZ_SEED", std::get<1>(GetParam())); }
};

TEST_P(Fuzzing, FuzzedVariablesClicksAndServiceCodesBreakNoRule)
{
    const std::vector<double> extremes = extreme_values();
    const std::vector<std::uint32_t> tokens = all_tokens();
    const auto steps = environment_number("GAUGE_FUZZ_STEPS", 100000);
    {
        const std::uint64_t seed = Fuzzing::seed();
        std::printf("fuzzing %s with seed %llu (replay: GAUGE_FUZZ_SEED=%llu)\n", which().name.c_str(),
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
        std::fflush(stdout);
        std::mt19937_64 random(seed);
        simulator::current().clear_variables();
        run panel(which());
        std::deque<std::string> trail;  // the last steps, for the report of a failure
        auto remember = [&](std::string line) {
            trail.push_back(std::move(line));
            if (trail.size() > 16)
                trail.pop_front();
        };
        auto fail = [&](std::uint64_t index, const std::string& broken) {
            std::string steps_before;
            for (const std::string& line : trail)
                steps_before += "\n  " + line;
            ADD_FAILURE() << which().name << ", seed " << seed << ", step " << index << ": " << broken
                          << "\nlast steps:" << steps_before << "\ninputs:" << input_values(which())
                          << "\nreplay with GAUGE_FUZZ_SEED=" << seed;
        };
        auto perform = [&](std::uint64_t index, const action& a) {
            remember(describe(a));
            const std::string broken = panel.step(a);
            if (!broken.empty())
                fail(index, broken);
            return broken.empty();
        };
        bool held = perform(0, {act::create, 0});
        for (std::uint64_t index = 1; held && index <= steps; ++index) {
            if (random() % 2 == 0) {
                const std::uint32_t token = tokens[random() % tokens.size()];
                const double value = random_value(random, extremes);
                simulator::current().set_variable(token, value);
                remember("set " + hex(token) + " to " + show(value));
            }
            std::vector<std::size_t> alive;
            for (std::size_t slot = 0; slot < 2; ++slot)
                if (panel.alive(slot))
                    alive.push_back(slot);
            if (alive.empty()) {
                held = perform(index, {act::create, static_cast<std::size_t>(random() % 2)});
                continue;
            }
            action a{act::frame, alive[random() % alive.size()]};
            const auto roll = random() % 100;
            if (roll < 40) {
                a.kind = act::frame;
            } else if (roll < 48) {
                a.kind = act::update;
            } else if (roll < 53) {
                a.kind = act::draw;
            } else if (roll < 78) {
                a.kind = act::click;
                a.x = static_cast<int>(random() % (panel.face_width() + 16)) - 8;
                a.y = static_cast<int>(random() % (panel.face_height() + 16)) - 8;
                a.word = random_mouse_flags(random);
            } else if (roll < 97) {
                a.kind = act::service;
                a.word = random_service_code(random);
                a.extra = static_cast<std::uint32_t>(random());
            } else if (roll < 99 && alive.size() < 2) {
                a = {act::create, panel.alive(0) ? 1u : 0u};
            } else {
                a.kind = act::kill;
            }
            held = perform(index, a);
        }
        if (held)
            if (const std::string broken = panel.finish(); !broken.empty())
                fail(steps, broken);
        if (!held)
            return;
    }
}

// --- Sound library and handles ---------------------------------------------------------------------------------

bool sound_loaded()
{
    return GetModuleHandleA("GaugeSound.dll") != nullptr;
}

// Puts the fixture GaugeSound.dll on the library search path and holds one reference of its own on it, so that a
// reference a module takes and never gives back shows as the library staying loaded once this one is released,
// and one given back twice as the library going away early.
class sound_reference {
public:
    sound_reference()
    {
        std::string dir = "Z:" + std::string(GAUGE_FIXTURE_DIR);
        for (char& c : dir)
            if (c == '/')
                c = '\\';
        SetDllDirectoryA(dir.c_str());
        own_ = LoadLibraryA("GaugeSound");
    }
    ~sound_reference()
    {
        if (own_ != nullptr && sound_loaded())
            FreeLibrary(own_);
        SetDllDirectoryA(nullptr);
    }
    sound_reference(const sound_reference&) = delete;
    sound_reference& operator=(const sound_reference&) = delete;

    bool held() const { return own_ != nullptr; }
    // "" when the count is back where it was: still loaded on our reference, and gone without it.
    std::string release()
    {
        if (!sound_loaded())
            return "GaugeSound was unloaded while the test still held a reference: released once too often";
        FreeLibrary(own_);
        own_ = nullptr;
        if (sound_loaded())
            return "GaugeSound stays loaded after the test released its reference: a reference leaked";
        return "";
    }

private:
    HMODULE own_ = nullptr;
};

// The process's open handles. Wine answers GetProcessHandleCount with 0 whatever is open, and its server can die
// while it walks the whole system's handle table (SystemExtendedHandleInformation) as processes come and go, which
// takes every program under it along. So each handle value a process can hold is asked about instead: Wine hands
// out the lowest free multiple of 4, so the open handles lie in a dense range from 4.
std::size_t handle_count()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
        return count;
    constexpr std::uintptr_t HIGHEST_HANDLE = 0x10000;
    std::size_t open = 0;
    for (std::uintptr_t value = 4; value <= HIGHEST_HANDLE; value += 4) {
        DWORD flags = 0;
        open += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    }
    return open;
}

// Five thousand cycles per instrument, in two processes of their own so that the two halves run side by side;
// each half checks the counts after its cycles.
constexpr int SOAK_CYCLES = 5000;
constexpr int SOAK_PARTS = 2;

class Soak : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {
protected:
    test_support::test_simulator sim{false};  // the long runs keep no log of service calls
    static const instrument& which() { return INSTRUMENT_TABLE[std::get<0>(GetParam())]; }
};

TEST_P(Soak, LoadingRunningAndUnloadingThousandsOfTimesLeaksNothing)
{
    sound_reference sound;
    ASSERT_TRUE(sound.held());
    simulator::current().set_variable(tokens::DME_POWER, 1.0);
    simulator::current().set_variable(tokens::DME1_DISTANCE, 123.45);
    simulator::current().set_variable(tokens::HSI_HEADING, 90.0);
    simulator::current().set_variable(tokens::GEAR_UPPER, 16383.0);
    const auto [x, y] = [] {
        module m(test_support::dist_module(which().name));
        return first_click_point(m);
    }();
    auto cycle = [x = x, y = y] {
        module m(test_support::dist_module(which().name));
        instance first(m);
        instance second(m, instance::start::created);
        first.frame();
        second.initialize();
        second.frame();
        first.click(x, y);
        first.frame();
        second.kill();
        first.frame();
        simulator::current().clear_logs();
    };
    // Wine and the C runtime open a few handles for good on first use.
    cycle();
    const std::size_t handles = handle_count();
    ASSERT_NE(handles, 0u);
    constexpr int cycles = SOAK_CYCLES / SOAK_PARTS;
    for (int i = 0; i < cycles; ++i)
        cycle();
    EXPECT_EQ(handle_count(), handles) << "after " << cycles << " cycles";
    EXPECT_EQ(GetModuleHandleA((std::string(which().name) + ".gau").c_str()), nullptr) << "the module stays loaded";
    EXPECT_EQ(sound.release(), "");
}

// --- Lifecycle orders ------------------------------------------------------------------------------------------

// Steps of a script, separated by spaces; the letter names the instance: "+a" create, "~a" create without
// initializing, "ia" initialize, "fa" frame, "ua" update only, "da" draw only, "ca" click in the first click
// area, "6a" an extra pre-update, "-a" kill. Whatever is alive at the end is killed, then the module unloaded.
struct script {
    const char* name;
    const char* steps;
};

const script LIFECYCLES[] = {
    {"instances created and killed interleaved", "+a +b fa -a +c fb fc -b fc +a fa fc -c -a"},
    {"kill without initialize", "~a -a"},
    {"two pre-updates in one frame", "+a 6a fa 6a 6a fa -a"},
    {"clicks before the first draw", "~a ca ia ca ua ca fa ca fa -a"},
    {"clicks before the first draw of a second instance", "+a fa ca +b cb fb fa -a -b"},
    {"unload with instances never drawn", "+a +b ua"},
};

// An instance killed without being initialized, once another instance of the same load has bound the sound
// library: its pre-kill must not release a reference it never took.
const script KILLS_WITHOUT_INITIALIZE_AFTER_A_BIND[] = {
    {"after a bound instance ended", "+a fa -a ~b -b"},
    {"beside a bound instance", "+a fa ~b -b fa -a"},
    {"at unload, after a bound instance", "+a fa ~b"},
};

std::vector<action> parse(const std::string& steps, std::pair<int, int> click_point)
{
    std::vector<action> actions;
    std::istringstream words(steps);
    for (std::string word; words >> word;) {
        action a{act::frame, static_cast<std::size_t>(word.at(1) - 'a')};
        switch (word[0]) {
        case '+': a.kind = act::create; break;
        case '~': a.kind = act::create_only; break;
        case 'i': a.kind = act::initialize; break;
        case 'f': a.kind = act::frame; break;
        case 'u': a.kind = act::update; break;
        case 'd': a.kind = act::draw; break;
        case 'c':
            a = {act::click, a.slot, click_point.first, click_point.second, MOUSE_LEFTSINGLE};
            break;
        case '6': a = {act::service, a.slot, 0, 0, PANEL_SERVICE_PRE_UPDATE}; break;
        case '-': a.kind = act::kill; break;
        default: ADD_FAILURE() << "unknown step " << word;
        }
        actions.push_back(a);
    }
    return actions;
}

// Runs each script on a fresh load with GaugeSound on the search path; every rule must hold after every step
// and the library's reference count must come back where it was.
void run_scripts(const instrument& which, std::span<const script> scripts)
{
    simulator::current().set_variable(tokens::DME_POWER, 1.0);
    simulator::current().set_variable(tokens::HSI_TO_FROM, 1.0);
    simulator::current().set_variable(tokens::HSI_GS_GATE, 1.0);
    simulator::current().set_variable(tokens::DME1_DISTANCE, 42.5);
    simulator::current().set_variable(tokens::GEAR_LOWER_LEFT, 16383.0);
    for (const script& s : scripts) {
        SCOPED_TRACE(std::string(s.name) + ": " + s.steps);
        sound_reference sound;
        ASSERT_TRUE(sound.held());
        run panel(which);
        std::string broken;
        for (const action& a : parse(s.steps, first_click_point(panel.loaded()))) {
            broken = panel.step(a);
            if (!broken.empty()) {
                broken = describe(a) + ": " + broken;
                break;
            }
        }
        if (broken.empty())
            broken = panel.finish();
        EXPECT_EQ(broken, "");
        EXPECT_EQ(sound.release(), "");
    }
}

TEST_P(Robustness, LifecycleOrdersAHostMayUseBreakNoRule)
{
    run_scripts(which(), LIFECYCLES);
}

TEST_P(Robustness, AKillWithoutInitializeReleasesNoReferenceItNeverTook)
{
    run_scripts(which(), KILLS_WITHOUT_INITIALIZE_AFTER_A_BIND);
}

// What an instance shows after a frame: every element's flags, values and text, and the events so far.
std::string observation(const instance& gauge)
{
    std::ostringstream seen;
    for (const element& e : gauge.elements())
        seen << hex(e.image_flags()) << " " << show(e.value[0]) << " " << show(e.value[1]) << " " << show(e.value[2])
             << " " << e.text << "\n";
    for (const key_event& event : simulator::current().key_events())
        seen << hex(event.id) << " " << event.value << "\n";
    return seen.str();
}

TEST_P(Robustness, AnExtraPreUpdateChangesNothingButTheRefresh)
{
    const std::vector<double> extremes = extreme_values();
    const std::vector<std::uint32_t> tokens = all_tokens();
    std::mt19937_64 random(7);
    std::vector<std::vector<double>> frames(40);
    for (auto& values : frames)
        for (std::size_t i = 0; i < tokens.size(); ++i)
            values.push_back(random_value(random, extremes));
    auto set_all = [&](const std::vector<double>& values) {
        for (std::size_t i = 0; i < tokens.size(); ++i)
            simulator::current().set_variable(tokens[i], values[i]);
    };
    // Between the extra pre-update and the frame the simulator's values change: the frame must show only the
    // values of its own pre-update.
    auto observe = [&](bool extra_pre_update) {
        simulator::current().clear_logs();
        module m(test_support::dist_module(which().name));
        instance gauge(m);
        const auto [x, y] = first_click_point(m);
        std::string seen;
        std::size_t lookups = 0;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            if (extra_pre_update) {
                set_all(frames[(k + 17) % frames.size()]);
                gauge.service(PANEL_SERVICE_PRE_UPDATE);
            }
            set_all(frames[k]);
            gauge.frame();
            if (k % 3 == 0)
                gauge.click(x, y);
            seen += observation(gauge);
            for (const service_call& call : simulator::current().service_calls())
                lookups += call.service == "lookup_var";
            simulator::current().clear_logs();
        }
        return std::pair{seen, lookups};
    };
    const auto [plain, plain_lookups] = observe(false);
    const auto [doubled, doubled_lookups] = observe(true);
    EXPECT_EQ(doubled, plain);
    EXPECT_EQ(doubled_lookups, 2 * plain_lookups) << "the extra pre-update refreshes the module variables again";
}

// --- Loading at another base address ---------------------------------------------------------------------------

// A directory of its own under Wine's temporary directory, removed with everything in it.
struct scratch_directory {
    scratch_directory()
    {
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        path = std::filesystem::path(base) / ("gauge_relocation_" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(path);
    }
    ~scratch_directory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

TEST_P(Robustness, ASecondCopyLoadedAtAnotherBaseWorksAsTheFirst)
{
    const std::string original = test_support::dist_module(which().name);
    scratch_directory scratch;
    const std::filesystem::path first_copy = scratch.path / (std::string(which().name) + "_first.gau");
    const std::filesystem::path second_copy = scratch.path / (std::string(which().name) + "_second.gau");
    std::filesystem::copy_file(original, first_copy);
    std::filesystem::copy_file(original, second_copy);
    const std::uint32_t preferred = pe_image::image(original).optional_header().ImageBase;

    simulator::current().set_variable(tokens::DME_POWER, 1.0);
    simulator::current().set_variable(tokens::DME1_DISTANCE, 77.7);
    simulator::current().set_variable(tokens::DME1_SPEED, 140.0);
    simulator::current().set_variable(tokens::HSI_COURSE, 45.0);
    simulator::current().set_variable(tokens::HSI_HEADING, 10.0);
    simulator::current().set_variable(tokens::HSI_TO_FROM, -1.0);
    simulator::current().set_variable(tokens::GEAR_LOWER_RIGHT, 8000.0);
    module first(first_copy.string());
    module second(second_copy.string());
    ASSERT_NE(second.handle(), first.handle());
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(second.handle()), preferred)
        << "the second copy loaded at the preferred base " << hex(preferred);

    auto serve = [](module& m) {
        simulator::current().clear_logs();
        EXPECT_EQ(m.gauge_name(), which().name);
        for (const std::byte* e : m.chain())
            EXPECT_EQ(address(peek<std::uint32_t>(e, offsets::element::GAUGE_HEADER)), m.header()) << "gauge_header of an element";
        instance gauge(m);
        gauge.frame();
        const auto [x, y] = first_click_point(m);
        gauge.click(x, y);
        gauge.frame();
        return observation(gauge);
    };
    const std::string seen_first = serve(first);
    const std::string seen_second = serve(second);
    EXPECT_EQ(seen_second, seen_first);
    if (!which().events.empty()) {
        EXPECT_EQ(simulator::current().key_events().size(), 1u) << "the click on the second copy";
    }
}

INSTANTIATE_TEST_SUITE_P(Instruments, Fuzzing,
                         ::testing::Combine(::testing::Range<std::size_t>(0, INSTRUMENT_TABLE.size()),
                                            ::testing::ValuesIn(FUZZ_SEEDS)),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, std::uint64_t>>& info) {
                             return INSTRUMENT_TABLE[std::get<0>(info.param)].name + "_seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Instruments, Soak,
                         ::testing::Combine(::testing::Range<std::size_t>(0, INSTRUMENT_TABLE.size()),
                                            ::testing::Range(1, SOAK_PARTS + 1)),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, int>>& info) {
                             return INSTRUMENT_TABLE[std::get<0>(info.param)].name + "_part" +
                                    std::to_string(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Instruments, Robustness, ::testing::Range<std::size_t>(0, INSTRUMENT_TABLE.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return INSTRUMENT_TABLE[info.param].name;
                         });

}  // namespace
