// The DME display strip (rangereadout) through the host: readout texts and limits, what shows in each display
// state, the selector and its key events, the sound library binding, and the records read by their offsets.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "test_support.h"

using namespace gauge_host;

namespace {

// The chain, bottom layer to top.
enum : std::size_t {
    // These values index both the host's element list and the raw record chain, so their order has
    // to match the chain in the module. ELEMENT_COUNT stays last because array sizes and loops
    // rely on it.
    FACE,
    DME1_DISTANCE,
    DME1_SPEED,
    DME1_TIME,
    DME2_DISTANCE,
    DME2_SPEED,
    DME2_TIME,
    SELECTOR,
    LEGEND,
    ELEMENT_COUNT
};

constexpr std::uint32_t POWER = tokens::DME_POWER;
constexpr std::uint32_t DME1_DISTANCE_TOKEN = tokens::DME1_DISTANCE;
constexpr std::uint32_t DME1_SPEED_TOKEN = tokens::DME1_SPEED;
constexpr std::uint32_t DME2_DISTANCE_TOKEN = tokens::DME2_DISTANCE;
constexpr std::uint32_t DME2_SPEED_TOKEN = tokens::DME2_SPEED;
// One token feeds the time readout of both sets, while distance and speed have a token for each
// set.
constexpr std::uint32_t TIME_TOKEN = tokens::DME_TIME;

constexpr std::uint32_t TO_DME_1 = events::DME_TO_DME_1;
constexpr std::uint32_t TO_DME_2 = events::DME_TO_DME_2;

// A point well inside the selector's click area (182, 14, 28 x 16).
constexpr int SELECTOR_X = 195;
constexpr int SELECTOR_Y = 22;

constexpr std::uint32_t LOAD_FLAGS = 0x83;
// The legend's expected flags differ from the other elements' by the extra bit 0x4000, so it needs
// its own constant when whole flag words are compared.
constexpr std::uint32_t LEGEND_LOAD_FLAGS = 0x4083;

constexpr double NAN64 = std::numeric_limits<double>::quiet_NaN();
constexpr double INF64 = std::numeric_limits<double>::infinity();

// Seventeen significant digits tell any two finite doubles apart, so -1 and -1.00000001 give
// different trace messages, and session logs compared as text miss no difference in a finite
// value.
std::string show(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// GoogleTest builds a new fixture for each test. As a fixture member, sim outlives the modules and
// instances declared in a test body, which are destroyed when the body ends.
class Dme : public ::testing::Test {
protected:
    test_support::test_simulator sim;
};

// A fresh loading of the module, so that its state starts from zero.
std::unique_ptr<module> load_dme()
{
    // The caller owns the module. Tests declare it ahead of their instances, so that it is
    // destroyed after them.
    return std::make_unique<module>(test_support::dist_module("rangereadout"));
}

// A failed ASSERT in here returns from this helper alone. The calling test is marked as failed but
// carries on with its next statement.
void click_selector(instance& gauge)
{
    ASSERT_EQ(gauge.click(SELECTOR_X, SELECTOR_Y), 1);
}

// Collects the flags in chain order, so that one comparison with expected_flags checks all nine
// elements at once, including those that should not have changed.
std::vector<std::uint32_t> image_flags(const instance& gauge)
{
    std::vector<std::uint32_t> flags;
    for (const element& e : gauge.elements())
        flags.push_back(e.image_flags());
    return flags;
}

// --- Readouts ---------------------------------------------------------------------------------------------------

struct readout_case {
    // The input is kept as a double because several cases depend on digits that are lost when the
    // gauge narrows the value to single precision.
    double value;
    const char* text;
};

// Runs the cases through one kind of readout of both sets. DME 1 is shown and DME 2 hidden, so every case also
// checks that a hidden readout still writes its text; the host checks each buffer's guard band at every call.
void expect_readouts(std::uint32_t dme1_token, std::uint32_t dme2_token, std::size_t dme1, std::size_t dme2,
                     std::span<const readout_case> cases)
{
    // All cases run through one instance, so each text also has to replace the one left by the
    // case before it, whether that was longer or shorter.
    auto dme = load_dme();
    instance gauge(*dme);
    simulator::current().set_variable(POWER, 1.0);
    ASSERT_NO_THROW(gauge.frame());
    for (const readout_case& c : cases) {
        SCOPED_TRACE("value " + show(c.value));
        // For the time readouts both tokens are the same, and the second call simply writes the
        // same value again.
        simulator::current().set_variable(dme1_token, c.value);
        simulator::current().set_variable(dme2_token, c.value);
        ASSERT_NO_THROW(gauge.frame());
        EXPECT_EQ(gauge[dme1].text, c.text);
        EXPECT_EQ(gauge[dme2].text, c.text);
        EXPECT_FALSE(gauge[dme1].hidden());
        EXPECT_TRUE(gauge[dme2].hidden());
        // The reading goes into the text alone. The element's own value stays at 0 even for
        // infinities and NaN.
        EXPECT_EQ(gauge[dme1].value[0], 0.0);
        EXPECT_EQ(gauge[dme2].value[0], 0.0);
    }
}

TEST_F(Dme, DistanceReadouts)
{
    // The text has one decimal and is padded with spaces to five characters. Narrowing shows in
    // the second case: the double 123.45 would print as 123.5, but the nearest float is 123.449997
    // and prints as 123.4. The longest text is a sign, 39 digits and ".0", 42 characters in all,
    // so a buffer needs 43 bytes with the terminator.
    const readout_case cases[] = {
        {0.0, "  0.0"},
        {123.45, "123.4"},          // narrowed first: 123.449997
        {999.9, "999.9"},
        {-1.0, "  0.0"},            // no reading
        {-1.00000001, "  0.0"},     // -1 once narrowed
        {-2.0, " -2.0"},            // only -1 is replaced
        {1234.5, "1234.5"},         // the width is a minimum; no upper limit
        {FLT_MAX, "340282346638528859811704183484516925440.0"},
        {-FLT_MAX, "-340282346638528859811704183484516925440.0"},  // the longest text: 42 characters
        {-DBL_MAX, " -inf"},        // beyond single precision
        {INF64, "  inf"},
        {-INF64, " -inf"},
        {NAN64, "  nan"},
    };
    expect_readouts(DME1_DISTANCE_TOKEN, DME2_DISTANCE_TOKEN, DME1_DISTANCE, DME2_DISTANCE, cases);
}

TEST_F(Dme, SpeedReadouts)
{
    // The text has no decimals and is padded with zeros to three characters, the sign included, so
    // -2 gives "-02". Both -1 and anything above 990 give "000". Floats near 990 lie about 0.00006
    // apart, so 990.00001 narrows to exactly 990 and passes. DBL_MAX narrows to infinity and is
    // over the limit, while NaN fails every comparison and is printed as it is.
    const readout_case cases[] = {
        {0.0, "000"},
        {5.0, "005"},
        {-1.0, "000"},
        {-1.00000001, "000"},
        {-2.0, "-02"},
        {990.0, "990"},             // the limit is strict
        {990.00001, "990"},         // 990 once narrowed
        {990.5, "000"},
        {-FLT_MAX, "-340282346638528859811704183484516925440"},
        {DBL_MAX, "000"},
        {INF64, "000"},
        {-INF64, "-inf"},
        {NAN64, "nan"},
    };
    expect_readouts(DME1_SPEED_TOKEN, DME2_SPEED_TOKEN, DME1_SPEED, DME2_SPEED, cases);
}

TEST_F(Dme, TimeReadouts)
{
    // The padding is to two characters and the upper limit is 100. Floats near 100 lie about
    // 0.000008 apart, so 100.000001 narrows to exactly 100 and is still shown, whereas 100.5
    // survives narrowing and becomes "00". There is no lower limit, so negative values print in
    // full.
    const readout_case cases[] = {
        {0.0, "00"},
        {5.0, "05"},
        {100.0, "100"},             // the limit is strict
        {100.000001, "100"},        // 100 once narrowed
        {100.5, "00"},
        {-1.0, "-1"},               // no rule for -1
        {-FLT_MAX, "-340282346638528859811704183484516925440"},
        {INF64, "00"},
        {-INF64, "-inf"},
        {NAN64, "nan"},
    };
    expect_readouts(TIME_TOKEN, TIME_TOKEN, DME1_TIME, DME2_TIME, cases);
}

// --- Display states ---------------------------------------------------------------------------------------------

enum class display { off, dme1, dme2 };

// Face and selector keep their load flags; the readouts and the legend are lit at every call, shown or hidden.
std::vector<std::uint32_t> expected_flags(display state)
{
    // Builds one expected word from the load flags. The bright bit goes in regardless of shown,
    // and the hidden bit only when shown is false.
    auto lit = [](std::uint32_t load, bool shown) { return load | IMAGE_USE_BRIGHT | (shown ? 0 : IMAGE_HIDDEN); };
    const bool dme1 = state == display::dme1;
    const bool dme2 = state == display::dme2;
    // The entries follow the chain order of the enum: face, three readouts of DME 1, three of DME
    // 2, selector, legend. A change to the chain has to be made here as well.
    return {LOAD_FLAGS,
            lit(LOAD_FLAGS, dme1), lit(LOAD_FLAGS, dme1), lit(LOAD_FLAGS, dme1),
            lit(LOAD_FLAGS, dme2), lit(LOAD_FLAGS, dme2), lit(LOAD_FLAGS, dme2),
            LOAD_FLAGS,
            lit(LEGEND_LOAD_FLAGS, state != display::off)};
}

TEST_F(Dme, PowerAndPositionChooseWhatShows)
{
    struct state_case {
        double power;
        int position;
        display shown;
    };
    // The power has to equal 1 exactly, so 0.999 and 2 both leave the strip dark, and NaN does too
    // because it equals nothing. Floats just above 1 lie about 0.0000001 apart, so 1.0000000001
    // would become 1 if it were narrowed; that it stays off shows the comparison is made on the
    // double.
    const state_case cases[] = {
        {0.0, 0, display::off},        {0.0, 1, display::off},
        {1.0, 0, display::dme1},       {1.0, 1, display::dme2},
        {0.999, 0, display::off},      {0.999, 1, display::off},
        {2.0, 0, display::off},        {2.0, 1, display::off},
        {-1.0, 0, display::off},       {NAN64, 1, display::off},
        {1.0000000001, 0, display::off},  // equal to 1 only once narrowed: the power is compared in full
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE("power " + show(c.power) + ", position " + std::to_string(c.position));
        // The position lives in the module, not in the instance. Without a new loading for each
        // case, a click made for position 1 would carry over into the next row.
        auto dme = load_dme();
        instance gauge(*dme);
        // The first draw puts the position back to 0, so a frame has to run before the click or
        // the click would be lost.
        gauge.frame();
        if (c.position == 1)
            click_selector(gauge);
        simulator::current().set_variable(POWER, c.power);
        gauge.frame();
        EXPECT_EQ(image_flags(gauge), expected_flags(c.shown));
        // The selector reports its position whether or not the strip is powered, and the legend
        // stays on frame 0 in either position.
        EXPECT_EQ(gauge[SELECTOR].value[0], c.position);
        EXPECT_EQ(gauge[LEGEND].value[0], 0.0);
    }
}

TEST_F(Dme, EveryCallRewritesTheHiddenAndBrightBits)
{
    auto dme = load_dme();
    instance gauge(*dme);
    gauge.frame();
    // The sequence switches off twice, once with 0 and once with 2, and back on after each, so the
    // hidden bit has to be both set and cleared on the same elements. Nothing is clicked, hence
    // DME 1 whenever the power is 1.
    const double powers[] = {1.0, 0.0, 1.0, 2.0, 1.0};
    for (double power : powers) {
        SCOPED_TRACE("power " + show(power));
        // Clear the bright bit behind the gauge's back: the callbacks set it again whatever they show.
        for (const element& e : gauge.elements())
            poke<std::uint32_t>(e.record, offsets::element::IMAGE_FLAGS, e.image_flags() & ~IMAGE_USE_BRIGHT);
        simulator::current().set_variable(POWER, power);
        gauge.frame();
        EXPECT_EQ(image_flags(gauge), expected_flags(power == 1.0 ? display::dme1 : display::off));
    }
}

TEST_F(Dme, LegendShowsItsOnlyFrameOverTheReadouts)
{
    auto dme = load_dme();
    instance gauge(*dme);
    // This is a reference to the host's element, not a copy, so the checks in the loop below read
    // what the latest frame left there.
    const element& legend = gauge[LEGEND];
    EXPECT_EQ(&legend, &gauge.elements().back());
    // The legend record asks for two frames, which gives two slots, but only the first has a
    // picture. Any value other than 0 would therefore select an empty slot.
    ASSERT_EQ(legend.bitmaps.size(), 2u);
    ASSERT_NE(legend.bitmaps[0], nullptr);
    EXPECT_EQ(legend.bitmaps[0]->id, 0x100u);
    EXPECT_EQ(legend.bitmaps[1], nullptr);  // there is no 0x101

    // The legend lies over the bottom rows of the readout boxes (y 8 to 33).
    EXPECT_EQ(legend.x(), 38);
    // The legend picture is 7 rows high, so from y 27 it reaches y 33, the last row of the readout
    // boxes.
    EXPECT_EQ(legend.y(), 27);

    simulator::current().set_variable(POWER, 1.0);
    // The three frames see positions 0, 1 and 0, so the legend is checked with either set showing.
    for (int click = 0; click < 3; ++click) {
        gauge.frame();
        EXPECT_FALSE(legend.hidden());
        EXPECT_EQ(legend.value[0], 0.0);
        click_selector(gauge);
    }
}

// --- Selector ---------------------------------------------------------------------------------------------------

TEST_F(Dme, ClicksToggleTheSelectorAndSendTheEventOfTheMove)
{
    auto dme = load_dme();
    instance gauge(*dme);
    simulator::current().set_variable(POWER, 1.0);
    gauge.frame();
    EXPECT_EQ(gauge[SELECTOR].value[0], 0.0);
    EXPECT_TRUE(simulator::current().key_events().empty());

    // One click and what must follow it: the event it sends at once, then the position and the
    // display after the next frame.
    struct step {
        std::uint32_t event;
        double position;
        display shown;
    };
    const step steps[] = {
        {TO_DME_2, 1.0, display::dme2},
        {TO_DME_1, 0.0, display::dme1},
        {TO_DME_2, 1.0, display::dme2},
        {TO_DME_1, 0.0, display::dme1},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("click " + std::to_string(i + 1));
        click_selector(gauge);
        // A total of exactly i + 1 means each click adds one event and the frames in between add
        // none.
        ASSERT_EQ(simulator::current().key_events().size(), i + 1);
        EXPECT_EQ(simulator::current().key_events().back(), (key_event{steps[i].event, 0}));
        gauge.frame();
        EXPECT_EQ(gauge[SELECTOR].value[0], steps[i].position);
        EXPECT_EQ(image_flags(gauge), expected_flags(steps[i].shown));
    }
}

TEST_F(Dme, ClicksWorkUnpoweredAndTheReadoutsStayHidden)
{
    // Without power a click still moves the position and sends its event. The position is kept
    // while the strip is dark, so switching on afterwards shows DME 2 straight away.
    auto dme = load_dme();
    instance gauge(*dme);
    gauge.frame();
    click_selector(gauge);
    EXPECT_EQ(simulator::current().key_events(), (std::vector<key_event>{{TO_DME_2, 0}}));
    gauge.frame();
    EXPECT_EQ(gauge[SELECTOR].value[0], 1.0);
    EXPECT_EQ(image_flags(gauge), expected_flags(display::off));

    simulator::current().set_variable(POWER, 1.0);
    gauge.frame();
    EXPECT_EQ(image_flags(gauge), expected_flags(display::dme2));
}

TEST_F(Dme, ClickBeforeTheFirstDrawIsUndoneByItWithoutAnEvent)
{
    auto dme = load_dme();
    instance gauge(*dme);
    simulator::current().set_variable(POWER, 1.0);
    // Calls update by itself, without a draw, so that the click lands before the module has drawn
    // for the first time. Using frame here would spend the reset too early.
    gauge.update();
    click_selector(gauge);
    gauge.update();
    EXPECT_EQ(gauge[SELECTOR].value[0], 1.0);
    EXPECT_EQ(image_flags(gauge), expected_flags(display::dme2));

    // The first draw sets the position back to 0, and the frame after it lets the callbacks report
    // that. The event list still holds just the one entry from the click, so the simulator is not
    // told of the move back.
    gauge.draw();
    gauge.frame();
    EXPECT_EQ(gauge[SELECTOR].value[0], 0.0);
    EXPECT_EQ(image_flags(gauge), expected_flags(display::dme1));
    EXPECT_EQ(simulator::current().key_events(), (std::vector<key_event>{{TO_DME_2, 0}}));

    // From the reset position the next click moves to DME 2 again.
    click_selector(gauge);
    EXPECT_EQ(simulator::current().key_events().back(), (key_event{TO_DME_2, 0}));
}

TEST_F(Dme, TwoInstancesShareOnePosition)
{
    auto dme = load_dme();
    instance left(*dme);
    instance right(*dme);
    simulator::current().set_variable(POWER, 1.0);
    left.frame();
    right.frame();

    click_selector(left);
    left.frame();
    right.frame();
    // The right instance was not clicked. It shows DME 2 because its callbacks read the same
    // position that the click on the left one changed.
    EXPECT_EQ(right[SELECTOR].value[0], 1.0);
    EXPECT_EQ(image_flags(right), expected_flags(display::dme2));

    click_selector(right);
    // The right click continues from the shared position, moving from DME 2 back to DME 1. With a
    // position of its own, the right instance would have sent TO_DME_2 a second time.
    EXPECT_EQ(simulator::current().key_events(), (std::vector<key_event>{{TO_DME_2, 0}, {TO_DME_1, 0}}));
    right.frame();
    left.frame();
    EXPECT_EQ(left[SELECTOR].value[0], 0.0);
    EXPECT_EQ(image_flags(left), expected_flags(display::dme1));
}

TEST_F(Dme, PositionOutlivesAnInstanceWhileTheModuleStaysLoaded)
{
    auto dme = load_dme();
    simulator::current().set_variable(POWER, 1.0);
    {
        // The inner scope destroys the first instance while dme keeps the module loaded, which is
        // what lets the position survive.
        instance first(*dme);
        first.frame();
        click_selector(first);
        for (int i = 0; i < 3; ++i)
            first.frame();
        EXPECT_EQ(first[SELECTOR].value[0], 1.0);
    }
    instance second(*dme);
    // The second instance's first draw does not reset the position, so the reset belongs to the
    // first draw after loading and not to the first draw of each instance.
    second.frame();
    second.frame();
    EXPECT_EQ(second[SELECTOR].value[0], 1.0);
    EXPECT_EQ(image_flags(second), expected_flags(display::dme2));
    EXPECT_EQ(simulator::current().key_events().size(), 1u);
}

TEST_F(Dme, OnlyALeftClickInsideTheAreaReachesTheSelector)
{
    auto dme = load_dme();
    instance gauge(*dme);
    gauge.frame();
    // The far edges are the origin plus the size less one: 182 + 28 - 1 = 209 and 14 + 16 - 1 =
    // 29. The selector picture is 31 columns wide from the same x and reaches column 212, three
    // columns beyond the area.
    struct click_case {
        int x, y;
        std::uint32_t flags;
        bool reaches;
    };
    // The area spans x 182 to 209 and y 14 to 29.
    const click_case cases[] = {
        {182, 14, MOUSE_LEFTSINGLE, true},   {209, 14, MOUSE_LEFTSINGLE, true},
        {182, 29, MOUSE_LEFTSINGLE, true},   {209, 29, MOUSE_LEFTSINGLE, true},
        {181, 20, MOUSE_LEFTSINGLE, false},  {210, 20, MOUSE_LEFTSINGLE, false},
        {195, 13, MOUSE_LEFTSINGLE, false},  {195, 30, MOUSE_LEFTSINGLE, false},
        {212, 25, MOUSE_LEFTSINGLE, false},  // the selector picture's right columns lie outside
        {195, 22, MOUSE_RIGHTSINGLE, false}, {195, 22, MOUSE_LEFTRELEASE, false},
    };
    for (const click_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " flags " + hex(c.flags));
        // Clearing the logs lets each case count its own events. The position is not cleared, so
        // successive hits send alternating events, and for that reason only their number is
        // checked.
        simulator::current().clear_logs();
        EXPECT_EQ(gauge.click(c.x, c.y, c.flags), c.reaches ? 1 : 0);
        EXPECT_EQ(simulator::current().key_events().size(), c.reaches ? 1u : 0u);
    }
}

// --- Sound library ----------------------------------------------------------------------------------------------

bool sound_loaded()
{
    // GetModuleHandleA does not add a reference, so asking this question never keeps the library
    // loaded.
    return GetModuleHandleA("GaugeSound.dll") != nullptr;
}

// Puts the fixture GaugeSound.dll on the library search path for as long as it lives.
struct sound_on_search_path {
    sound_on_search_path()
    {
        // Makes a path on drive Z: with backslashes from the fixture directory, which is given
        // with forward slashes.
        std::string dir = "Z:" + std::string(GAUGE_FIXTURE_DIR);
        for (char& c : dir)
            if (c == '/')
                c = '\\';
        // The setting applies to the whole process and would leak into later tests if it were not
        // undone.
        SetDllDirectoryA(dir.c_str());
    }
    // A null argument brings back the default search order.
    ~sound_on_search_path() { SetDllDirectoryA(nullptr); }
    // Copying is ruled out because the destructor of a copy would take the directory off the
    // search path while the original still relies on it.
    sound_on_search_path(const sound_on_search_path&) = delete;
    sound_on_search_path& operator=(const sound_on_search_path&) = delete;
};

TEST_F(Dme, EachInstanceBindsTheSoundLibraryUntilItIsKilled)
{
    // Declared first and so destroyed last, the path stays in place for every instance made below.
    sound_on_search_path path;
    // A library left in memory by an earlier test would make the later checks meaningless, so the
    // test stops here in that case.
    ASSERT_FALSE(sound_loaded());
    auto dme = load_dme();
    EXPECT_FALSE(sound_loaded());  // bound per instance, not at load

    // Held by pointer so that each instance can be destroyed at a chosen moment. The library's
    // reference count goes from 1 to 2 with the second instance, then back to 1 and to 0 as they
    // go.
    auto first = std::make_unique<instance>(*dme);
    EXPECT_TRUE(sound_loaded());
    auto second = std::make_unique<instance>(*dme);
    first->frame();
    second->frame();

    first.reset();
    EXPECT_TRUE(sound_loaded());  // the second instance's reference still holds it
    second.reset();
    EXPECT_FALSE(sound_loaded());
}

TEST_F(Dme, BindsAndReleasesLeaveOtherReferencesAlone)
{
    sound_on_search_path path;
    // This is the test's own reference, and LoadLibraryA adds the .dll extension itself. The count
    // is then 1, rises to 3 with the two instances, and has to be 1 again after the inner scope.
    HMODULE own = LoadLibraryA("GaugeSound");
    ASSERT_NE(own, nullptr);
    {
        auto dme = load_dme();
        instance first(*dme);
        instance second(*dme);
        first.frame();
        // Both instances are killed by hand and their destructors still run at the end of the
        // scope. One release too many along the way would use up the test's own reference and
        // unload the library.
        first.kill();
        second.kill();
    }
    EXPECT_TRUE(sound_loaded());
    FreeLibrary(own);
    EXPECT_FALSE(sound_loaded());  // the count is back where it was: one reference, now gone
}

TEST_F(Dme, KillWithoutInitializeReleasesNothing)
{
    sound_on_search_path path;
    HMODULE own = LoadLibraryA("GaugeSound");
    ASSERT_NE(own, nullptr);
    {
        auto dme = load_dme();
        // An instance started this way has not been through initialization, so it holds no
        // reference to the library. With the count at 1, a single wrong release during the kill
        // would unload it, and the checks below would notice.
        instance gauge(*dme, instance::start::created);
        gauge.service(PANEL_SERVICE_PRE_KILL);
        EXPECT_TRUE(sound_loaded());
        gauge.kill();
        EXPECT_TRUE(sound_loaded());
    }
    FreeLibrary(own);
    EXPECT_FALSE(sound_loaded());
}

// One run of a panel with two instances: every text, flag word, value and key event it produced, in order, and
// whether the sound library was loaded while both instances lived.
struct session {
    std::vector<std::string> seen;
    bool sound_bound = false;
};

// Uses its own loading of the module, so the position starts at 0 in each run. The result holds 99
// element entries, from eleven records of nine elements, followed by five events.
session observe_a_session()
{
    session run;
    std::vector<std::string>& seen = run.seen;
    // Writes one entry per element with text, flags and value, in chain order, so two runs can be
    // compared as plain lists.
    auto record = [&](const instance& gauge) {
        for (const element& e : gauge.elements())
            seen.push_back(e.text + "|" + hex(e.image_flags()) + "|" + show(e.value[0]));
    };
    auto dme = load_dme();
    auto left = std::make_unique<instance>(*dme);
    instance right(*dme);
    run.sound_bound = sound_loaded();
    simulator::current().set_variable(DME1_DISTANCE_TOKEN, 12.3);
    simulator::current().set_variable(DME1_SPEED_TOKEN, 140.0);
    simulator::current().set_variable(TIME_TOKEN, 5.2);
    simulator::current().set_variable(DME2_DISTANCE_TOKEN, 47.9);
    simulator::current().set_variable(DME2_SPEED_TOKEN, -1.0);
    // Each pass ends with a click on the left instance, so the frames see positions 0, 1, 0, 1, 0.
    // With these powers the strip shows nothing, DME 2, DME 1, nothing, DME 1. The fifth click
    // leaves position 1 for the last frame of the right instance.
    for (double power : {0.0, 1.0, 1.0, 0.5, 1.0}) {
        simulator::current().set_variable(POWER, power);
        left->frame();
        right.frame();
        record(*left);
        record(right);
        left->click(SELECTOR_X, SELECTOR_Y);
    }
    // The right instance goes on alone from here, which covers a frame drawn after its neighbour
    // has been killed.
    left.reset();
    right.frame();
    record(right);
    for (const key_event& e : simulator::current().key_events())
        seen.push_back("event " + hex(e.id) + " " + hex(e.value));
    return run;
}

TEST_F(Dme, WorksTheSameWithoutTheSoundLibrary)
{
    // Declared outside the block so that the result outlives the search path, which must be gone
    // before the second run.
    session with_library;
    {
        sound_on_search_path path;
        with_library = observe_a_session();
    }
    ASSERT_TRUE(with_library.sound_bound);
    // If the library were still in memory, the second run could bind to it by name even without
    // the search path.
    ASSERT_FALSE(sound_loaded());
    // Both runs share one simulator. Without this the second list would also contain the key
    // events of the first.
    simulator::current().clear_logs();
    simulator::current().clear_variables();
    const session without_library = observe_a_session();
    EXPECT_FALSE(without_library.sound_bound);
    EXPECT_EQ(without_library.seen, with_library.seen);
}

// --- Records, by their offsets ----------------------------------------------------------------------------------

using test_support::field;
using test_support::first_unnamed_nonzero;
using test_support::word;
namespace gh = offsets::gauge_header;

TEST_F(Dme, HeaderNamesTheGaugeAndNoRoutines)
{
    auto dme = load_dme();
    const std::byte* header = dme->header();
    EXPECT_EQ(dme->gauge_name(), "rangereadout");
    // The routine pointers are 32 bits wide and lie next to each other, so steps of 4 visit every
    // one, KILL_ROUTINE included.
    for (std::size_t offset = gh::QUERY_ROUTINE; offset <= gh::KILL_ROUTINE; offset += 4)
        EXPECT_EQ(peek<std::uint32_t>(header, offset), 0u) << "header +" << offset;
    EXPECT_NE(peek<std::uint32_t>(header, gh::MOUSE_RECT), 0u);
    EXPECT_NE(peek<std::uint32_t>(header, gh::GAUGE_CALLBACK), 0u);
}

// Checks the common header fields of each element and returns the records in chain order for
// further checks. The readouts of DME 1 and DME 2 sit at the same places, which works because no
// more than one set is visible at a time.
std::vector<std::byte*> expect_dme_chain(const module& dme)
{
    constexpr std::uint32_t STATIC = ELEMENT_TYPE_STATIC_IMAGE, STRING = ELEMENT_TYPE_STRING, ICON = ELEMENT_TYPE_ICON;
    constexpr std::uint32_t NO_BITMAP = 0xFFFFFFFF;
    const test_support::chain_row rows[] = {
        // name           type    id         x    y   ofs   image_flags
        {"dme_face",      STATIC, 0x1200,    0,   0,  0, 0, LOAD_FLAGS},
        {"dme1_distance", STRING, NO_BITMAP, 22,  8,  0, 0, LOAD_FLAGS},
        {"dme1_speed",    STRING, NO_BITMAP, 82,  8,  0, 0, LOAD_FLAGS},
        {"dme1_time",     STRING, NO_BITMAP, 125, 8,  0, 0, LOAD_FLAGS},
        {"dme2_distance", STRING, NO_BITMAP, 22,  8,  0, 0, LOAD_FLAGS},
        {"dme2_speed",    STRING, NO_BITMAP, 82,  8,  0, 0, LOAD_FLAGS},
        {"dme2_time",     STRING, NO_BITMAP, 125, 8,  0, 0, LOAD_FLAGS},
        {"dme_selector",  ICON,   0x1300,    182, 19, 0, 0, LOAD_FLAGS},
        {"dme_legend",    ICON,   0x100,     38,  27, 0, 0, LEGEND_LOAD_FLAGS},
    };
    return test_support::expect_chain(dme, rows);
}

TEST_F(Dme, NineElementsInOneChain)
{
    struct row {
        std::uint32_t token;
        std::size_t callback;  // offset of the update callback, 0 for none
    };
    constexpr std::size_t STRING_CALLBACK = offsets::string::UPDATE_CALLBACK;
    constexpr std::size_t ICON_CALLBACK = offsets::icon::UPDATE_CALLBACK;
    // The size is fixed by ELEMENT_COUNT, so a forgotten row would not fail to compile. It would
    // be filled with zeros and expect neither a token nor a callback.
    const row rows[ELEMENT_COUNT] = {
        // token              callback
        {0,                   0},
        {DME1_DISTANCE_TOKEN, STRING_CALLBACK},
        {DME1_SPEED_TOKEN,    STRING_CALLBACK},
        {TIME_TOKEN,          STRING_CALLBACK},
        {DME2_DISTANCE_TOKEN, STRING_CALLBACK},
        {DME2_SPEED_TOKEN,    STRING_CALLBACK},
        {TIME_TOKEN,          STRING_CALLBACK},
        {0,                   ICON_CALLBACK},
        {0,                   ICON_CALLBACK},
    };
    auto dme = load_dme();
    const std::vector<std::byte*> chain = expect_dme_chain(*dme);
    ASSERT_EQ(chain.size(), ELEMENT_COUNT);
    // Gathers the six string callbacks and the two icon callbacks. The face has none and is
    // skipped.
    std::vector<std::uint32_t> callbacks;
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        SCOPED_TRACE("element " + std::to_string(i));
        // The first variable of a string and an icon's only one lie at the same offset; a static image has none.
        EXPECT_EQ(peek<std::uint32_t>(chain[i], offsets::icon::SOURCE_VAR), rows[i].token);
        if (rows[i].callback != 0) {
            const std::uint32_t callback = peek<std::uint32_t>(chain[i], rows[i].callback);
            EXPECT_TRUE(dme->contains(address(callback)));
            callbacks.push_back(callback);
        }
    }
    // std::unique only finds equal neighbours, so the list has to be sorted first. It returns the
    // end iterator when there are no duplicates.
    std::sort(callbacks.begin(), callbacks.end());
    EXPECT_EQ(std::unique(callbacks.begin(), callbacks.end()), callbacks.end()) << "eight different callbacks";
    EXPECT_EQ(dme->chain().size(), ELEMENT_COUNT);
}

TEST_F(Dme, StringRecordsAreAlikeButForPlaceSourceAndCallback)
{
    namespace st = offsets::string;
    auto dme = load_dme();
    const std::vector<std::byte*> chain = dme->chain();
    ASSERT_EQ(chain.size(), ELEMENT_COUNT);
    for (std::size_t i : {DME1_DISTANCE, DME1_SPEED, DME1_TIME, DME2_DISTANCE, DME2_SPEED, DME2_TIME}) {
        const std::byte* s = chain[i];
        SCOPED_TRACE("element " + std::to_string(i));
        const int x = peek<std::int32_t>(s, offsets::element::POSITION_X);
        // The width shrinks as x grows: 22 + 269, 82 + 209 and 125 + 166 all give 291.
        EXPECT_EQ(x + peek<std::int32_t>(s, st::BOX_WIDTH), 291) << "every box ends two columns past the face";
        EXPECT_EQ(peek<std::int32_t>(s, st::BOX_HEIGHT), 26);
        EXPECT_EQ(peek<std::uint32_t>(s, st::TEXT), 0u) << "no text buffer before the host gives one";
        EXPECT_EQ(peek<std::uint32_t>(s, st::TEXT_COLOR), 0x000000FFu);
        // Compares the whole fixed-size field, not just the text up to the first zero, so stray
        // bytes after the name would be caught too.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s + st::FONT_NAME), st::FONT_NAME_SIZE),
                  std::string("Quartz", 6) + std::string(st::FONT_NAME_SIZE - 6, '\0'));
        EXPECT_EQ(peek<std::int32_t>(s, st::FONT_WEIGHT), 400);
        EXPECT_EQ(peek<std::uint32_t>(s, st::FONT_CHARSET), 1u);
        EXPECT_EQ(peek<std::uint32_t>(s, st::TEXT_FORMAT), 0x4240u);
        // Everything else, the two unused variables and the colour words after the first included, is zero.
        EXPECT_EQ(first_unnamed_nonzero(s, st::SIZE, {{0, offsets::element::HEADER_SIZE}, {st::SOURCE_VARS, 4},
                                                      {st::BOX_WIDTH, 8}, {st::TEXT_COLOR, 4},
                                                      {st::FONT_NAME, st::FONT_NAME_SIZE}, {st::FONT_WEIGHT, 4},
                                                      {st::FONT_CHARSET, 4}, {st::TEXT_FORMAT, 4},
                                                      {st::UPDATE_CALLBACK, 4}}),
                  -1);
    }
    // Checking the widths for DME 1 is enough, since the DME 2 boxes have the same x values and
    // the sum above ties each width to its x.
    EXPECT_EQ(peek<std::int32_t>(chain[DME1_DISTANCE], st::BOX_WIDTH), 269);
    EXPECT_EQ(peek<std::int32_t>(chain[DME1_SPEED], st::BOX_WIDTH), 209);
    EXPECT_EQ(peek<std::int32_t>(chain[DME1_TIME], st::BOX_WIDTH), 166);
}

TEST_F(Dme, IconAndFaceRecordsHoldOnlyTheirFields)
{
    namespace ic = offsets::icon;
    auto dme = load_dme();
    const std::vector<std::byte*> chain = dme->chain();
    ASSERT_EQ(chain.size(), ELEMENT_COUNT);
    // The face has no fields of its own beyond the common header, so that is the one range left
    // out of the search for nonzero bytes. A result of -1 means none was found.
    EXPECT_EQ(first_unnamed_nonzero(chain[FACE], offsets::static_image::SIZE, {{0, offsets::element::HEADER_SIZE}}), -1);
    for (std::size_t i : {SELECTOR, LEGEND}) {
        const std::byte* icon = chain[i];
        SCOPED_TRACE("element " + std::to_string(i));
        EXPECT_EQ(peek<std::uint32_t>(icon, ic::ICON_MODE), 3u);
        // Both icons declare two frames, although the legend has a bitmap for the first one alone.
        EXPECT_EQ(peek<std::int32_t>(icon, ic::FRAME_COUNT), 2);
        EXPECT_EQ(first_unnamed_nonzero(icon, ic::SIZE, {{0, offsets::element::HEADER_SIZE}, {ic::ICON_MODE, 4},
                                                         {ic::FRAME_COUNT, 4}, {ic::UPDATE_CALLBACK, 4}}),
                  -1);
    }
}

TEST_F(Dme, MouseListHasOneClickAreaOverTheSelector)
{
    // Just one row has a callback. Its area starts five rows above the selector picture, which is
    // drawn from y 19, and both end at y 29.
    const test_support::mouse_row rows[] = {
        // type x    y   w   h   cursor flags             callback
        {1,     0,   0,  0,  0,  -1,    0,                false},
        {2,     182, 14, 28, 16, 5,     MOUSE_LEFTSINGLE, true},
        {3,     0,   0,  0,  0,  -1,    0,                false},
        {0,     0,   0,  0,  0,  -1,    0,                false},
    };
    auto dme = load_dme();
    test_support::expect_mouse_list(*dme, rows);
}

TEST_F(Dme, PreUpdateRefreshesTheFourModuleVariablesInOrder)
{
    // The order is part of the check. POWER comes last, and the value check further down relies on
    // it being at index 3.
    const std::uint32_t order[] = {tokens::DME_REFRESHED_1, tokens::DME_REFRESHED_2, tokens::DME_REFRESHED_3, POWER};
    auto dme = load_dme();
    instance gauge(*dme);
    const std::vector<std::byte*> chain = dme->chain();
    std::vector<std::uint32_t> first_records;
    simulator::current().set_variable(POWER, 1.0);
    // The second pass shows that the lookups are repeated at every pre-update and use the same
    // records again.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pre-update " + std::to_string(pass + 1));
        simulator::current().clear_logs();
        gauge.service(PANEL_SERVICE_PRE_UPDATE);
        const std::vector<service_call>& calls = simulator::current().service_calls();
        ASSERT_EQ(calls.size(), std::size(order)) << "the refresh and nothing else";
        std::vector<std::uint32_t> records;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].service, "lookup_var");
            EXPECT_EQ(calls[i].token, order[i]) << "lookup " << i + 1;
            std::byte* var = address(calls[i].argument0);
            // Passing the record size checks that the whole record lies inside the module, not
            // just its first byte.
            ASSERT_TRUE(dme->contains(var, offsets::module_var::SIZE));
            for (const std::byte* e : chain)
                EXPECT_FALSE(var >= e && var < e + offsets::element_size(peek<std::uint32_t>(e, offsets::element::TYPE)))
                    << "a stand-alone record, not one inside an element";
            records.push_back(calls[i].argument0);
        }
        // The lookup has to have written the simulator's value into the module's own record, where
        // 1.0 was set before the first pass.
        EXPECT_EQ(peek<double>(address(records[3]), offsets::module_var::VAR_VALUE), 1.0);
        if (pass == 0) {
            first_records = records;
        } else {
            EXPECT_EQ(records, first_records) << "the same four records every time";
        }
    }
    // Sorting is left until both passes are done, because the comparison between them depends on
    // the original lookup order.
    std::sort(first_records.begin(), first_records.end());
    EXPECT_EQ(std::unique(first_records.begin(), first_records.end()), first_records.end());
    EXPECT_TRUE(simulator::current().key_events().empty());
}

TEST_F(Dme, HoldsExactlyTheFourBitmapsItDraws)
{
    // The selector needs a picture for each position, 0x1300 and the one after it. The legend's
    // second frame, 0x101, is absent here, in line with the empty slot the host finds.
    const test_support::bitmap_row rows[] = {
        // id    width height depth
        {0x100,  110,  7,     24},
        {0x1200, 289,  62,    24},
        {0x1300, 31,   11,    24},
        {0x1301, 31,   11,    24},
    };
    auto dme = load_dme();
    test_support::expect_bitmaps(*dme, rows);
}

}  // namespace
