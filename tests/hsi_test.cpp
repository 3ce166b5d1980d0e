// The HSI (compasscard) driven through the panel host: relative angles, visibility rules, own values, module
// variables, knobs and the static records read by their byte offsets.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_internal.h"
#include "test_support.h"

namespace {

using gauge_host::hex;
using gauge_host::peek;

// NaN compares unequal to everything, itself included, so expected results that may be NaN go
// through expect_same. As a gate value it fails a test for being 1 and passes a test for being
// anything but 0, and the visibility cases below rely on both.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

using test_support::word;

// Eight of these ten tokens reach the gauge through its own lookups and are listed in
// HSI_VAR_TOKENS. DEVIATION and GLIDESLOPE are the exceptions: the host refreshes them inside the
// element records, so a test that sweeps every variable has to set those two separately.
constexpr std::uint32_t COURSE = tokens::HSI_COURSE;
constexpr std::uint32_t HEADING = tokens::HSI_HEADING;
constexpr std::uint32_t GS_GATE = tokens::HSI_GS_GATE;
constexpr std::uint32_t NAV_GATE = tokens::HSI_NAV_GATE;
constexpr std::uint32_t HDG_GATE = tokens::HSI_HDG_GATE;
constexpr std::uint32_t BUG = tokens::HSI_BUG;
constexpr std::uint32_t POWER = tokens::HSI_POWER;
constexpr std::uint32_t TO_FROM = tokens::HSI_TO_FROM;
constexpr std::uint32_t DEVIATION = tokens::HSI_DEVIATION;
constexpr std::uint32_t GLIDESLOPE = tokens::HSI_GLIDESLOPE;

// Chain positions, bottom layer first.
enum : std::size_t {
    // These positions index gauge[i], ELEMENT_NAMES, LOAD_FLAGS and the rows of expect_hsi_chain
    // alike. Moving one entry means moving it in all of those tables, because the tables are
    // filled by order and not by enumerator.
    BACKGROUND,
    FACE,
    CARD,
    LUBBER_LINE,
    HEADING_BUG,
    GS_LEFT,
    GS_RIGHT,
    BEZEL,
    TO_ARROW,
    FROM_ARROW,
    COURSE_POINTER,
    DEVIATION_BAR,
    AIRCRAFT_SYMBOL,
    NAV_FLAG,
    HDG_FLAG,
    // Must stay last: its value, 15, is the number of entries above it and sizes the tables below.
    ELEMENT_COUNT,
};

// Used for failure messages and for the names in the chain rows. A name left out still compiles
// and leaves a null pointer at the end of the array, while one too many is a compile error.
constexpr std::array<const char*, ELEMENT_COUNT> ELEMENT_NAMES = {
    "background", "face", "card", "lubber line", "heading bug", "gs left", "gs right", "bezel",
    "TO arrow", "FROM arrow", "course pointer", "deviation bar", "aircraft symbol", "NAV flag", "HDG flag",
};

constexpr std::uint32_t IMAGE_HIDDEN = gauge_host::IMAGE_HIDDEN;
constexpr std::uint32_t LOAD_83 = 0x83;
constexpr std::uint32_t LOAD_4083 = 0x4083;

// Ordered by chain position. Only BACKGROUND (0) and BEZEL (7) load with 0x83; the other thirteen
// also have bit 0x4000 set.
constexpr std::array<std::uint32_t, ELEMENT_COUNT> LOAD_FLAGS = {
    LOAD_83,   LOAD_4083, LOAD_4083, LOAD_4083, LOAD_4083, LOAD_4083, LOAD_4083, LOAD_83,
    LOAD_4083, LOAD_4083, LOAD_4083, LOAD_4083, LOAD_4083, LOAD_4083, LOAD_4083,
};

// Offset of the value inside a single variable record. The sprite and slider offsets below give
// the start of a variable embedded in an element, so the two are added to reach its value, as in
// SPRITE_VAR_ROTATION + VAR_VALUE.
constexpr std::size_t VAR_VALUE = offsets::module_var::VAR_VALUE;
constexpr std::size_t SPRITE_VAR_X = offsets::sprite::SOURCE_VAR_X;
constexpr std::size_t SPRITE_VAR_Y = offsets::sprite::SOURCE_VAR_Y;
constexpr std::size_t SPRITE_VAR_ROTATION = offsets::sprite::SOURCE_VAR_ROTATION;
constexpr std::size_t SLIDER_VAR_X = offsets::slider::SOURCE_VAR_X;
constexpr std::size_t SLIDER_VAR_Y = offsets::slider::SOURCE_VAR_Y;

// Serves twice: as the flags expected in the four static knob rows, and as the flags argument when
// a test calls a knob callback directly.
constexpr std::uint32_t KNOB_MOUSE_FLAGS = 0x20200000;

// NaN expected means NaN came; otherwise the very same double.
void expect_same(double expected, double actual, const std::string& what)
{
    // The NaN case needs its own branch because EXPECT_EQ compares with ==, and NaN == NaN is
    // false. The same == lets 0.0 match -0.0. There is no tolerance, so expected values must be
    // exactly representable results of the gauge's arithmetic.
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << what << ": expected NaN, got " << actual;
    else
        EXPECT_EQ(expected, actual) << what;
}

// Every element's image_flags is its load value, with the hidden bit set on exactly the listed elements.
void expect_hidden_exactly(const gauge_host::instance& gauge, const std::set<std::size_t>& hidden)
{
    // Guards the indexing below. A fatal assertion returns from this helper only, so the calling
    // test carries on with its next case.
    ASSERT_EQ(gauge.elements().size(), ELEMENT_COUNT);
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        // The whole flag word is compared, so a lost load bit fails just as a wrong hidden bit
        // does. With hidden = {FROM_ARROW}, position 9 must read 0x4083 | IMAGE_HIDDEN and the
        // other fourteen their plain load value.
        const std::uint32_t expected = LOAD_FLAGS[i] | (hidden.count(i) != 0 ? IMAGE_HIDDEN : 0);
        EXPECT_EQ(gauge[i].image_flags(), expected) << ELEMENT_NAMES[i] << " image_flags";
    }
}

// Filters the simulator's call log and keeps its order. The log runs on until clear_logs(), so
// callers clear it just before the step they measure. The result is a copy and survives a later
// clear, which the two-instance test depends on.
std::vector<gauge_host::service_call> lookups()
{
    std::vector<gauge_host::service_call> found;
    for (const gauge_host::service_call& call : gauge_host::simulator::current().service_calls())
        if (call.service == "lookup_var")
            found.push_back(call);
    return found;
}

// Reduces calls to their tokens so that a whole sequence can be compared with HSI_VAR_TOKENS in
// one assertion. It shares its name with the namespace of constants; a name in front of :: is
// looked up without regard to functions, so tokens::X still finds the namespace.
std::vector<std::uint32_t> tokens(const std::vector<gauge_host::service_call>& calls)
{
    std::vector<std::uint32_t> found;
    for (const gauge_host::service_call& call : calls)
        found.push_back(call.token);
    return found;
}

// The order matters: it is the order in which the gauge's pre-update asks for its variables, and
// the lookup tests compare it element by element.
const std::vector<std::uint32_t> HSI_VAR_TOKENS = {COURSE, HEADING, GS_GATE, NAV_GATE, HDG_GATE, BUG, POWER, TO_FROM};


// A freshly loaded module with one live instance, on a clean panel.
class Hsi : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. The simulator is therefore in
    // place before the module loads and until after it is gone, and the instance, which is made
    // from hsi_module, has to come after it. GoogleTest builds a new fixture for each test, so
    // none of this state carries over.
    test_support::test_simulator sim;
    gauge_host::module hsi_module{test_support::dist_module("compasscard")};
    gauge_host::instance gauge{hsi_module};
};

// One test and at most one turn taken off: out-of-range angles stay out of range and NaN passes through.
TEST_F(Hsi, RelativeAngleOfCourseAndBugDrivesEveryTurningElement)
{
    struct angle_case {
        double course;
        double heading;
        double relative;
    };
    // The expected values follow course - heading + 360, less 360 if that sum is above 359. So 359
    // - 0 gives 719 and then 359, 90 - 270 gives 180 and stays, 0 - 0.5 gives 359.5 and then -0.5,
    // and 400 - 0 gives 760 and then 400. A NaN on either side makes the sum NaN.
    const angle_case cases[] = {
        {10.0, 10.0, 0.0},     // 360 is above 359: one turn off
        {0.0, 1.0, 359.0},     // exactly 359 stays
        {0.0, 0.5, -0.5},      // between 359 and 360 comes out negative
        {359.0, 0.0, 359.0},
        {90.0, 270.0, 180.0},
        {400.0, 0.0, 400.0},   // only one turn is taken off
        {NaN, 0.0, NaN},
        {0.0, NaN, NaN},
    };
    for (const angle_case& c : cases) {
        SCOPED_TRACE("course " + std::to_string(c.course) + ", heading " + std::to_string(c.heading));
        gauge_host::simulator::current().set_variable(COURSE, c.course);
        // The bug gets the course's value so that one expected angle covers both groups. This test
        // therefore cannot tell the two inputs apart; the next one gives them different values for
        // that.
        gauge_host::simulator::current().set_variable(BUG, c.course);
        gauge_host::simulator::current().set_variable(HEADING, c.heading);
        gauge.frame();
        expect_same(c.relative, gauge[COURSE_POINTER].value[0], "course pointer");
        expect_same(c.relative, gauge[TO_ARROW].value[0], "TO arrow");
        expect_same(c.relative, gauge[FROM_ARROW].value[0], "FROM arrow");
        expect_same(c.relative, gauge[HEADING_BUG].value[0], "heading bug");
        // The bar is a sprite, whose three values are x, y and rotation, so its angle sits in slot
        // 2. The needles above have their angle in slot 0.
        expect_same(c.relative, gauge[DEVIATION_BAR].value[2], "deviation bar rotation");
    }
}

// Different course and bug values expose a callback that reads the wrong one. Bug: 200 - 10 + 360
// = 550, one turn off gives 190. Course: 30 - 10 + 360 = 380, one turn off gives 20.
TEST_F(Hsi, HeadingBugFollowsTheBugAndTheCourseGroupTheCourse)
{
    gauge_host::simulator::current().set_variable(COURSE, 30.0);
    gauge_host::simulator::current().set_variable(BUG, 200.0);
    gauge_host::simulator::current().set_variable(HEADING, 10.0);
    gauge.frame();
    EXPECT_EQ(gauge[HEADING_BUG].value[0], 190.0);
    EXPECT_EQ(gauge[COURSE_POINTER].value[0], 20.0);
    EXPECT_EQ(gauge[TO_ARROW].value[0], 20.0);
    EXPECT_EQ(gauge[FROM_ARROW].value[0], 20.0);
    EXPECT_EQ(gauge[DEVIATION_BAR].value[2], 20.0);
}

// The match is exact: 1 shows the TO triangle, -1 the FROM triangle, and values such as 0.5 or 2
// show neither rather than being rounded or judged by sign.
TEST_F(Hsi, ToFromShowsOneTriangleAtPlusOrMinusOneAndNeitherOtherwise)
{
    struct to_from_case {
        double to_from;
        std::set<std::size_t> hidden;
    };
    // In sequence, so that every triangle is shown again after it was hidden.
    const to_from_case cases[] = {
        {1.0, {FROM_ARROW}},
        {-1.0, {TO_ARROW}},
        {0.0, {TO_ARROW, FROM_ARROW}},
        {0.5, {TO_ARROW, FROM_ARROW}},
        {2.0, {TO_ARROW, FROM_ARROW}},
        {NaN, {TO_ARROW, FROM_ARROW}},
        {1.0, {FROM_ARROW}},
        {-1.0, {TO_ARROW}},
    };
    // Gives 90 - 30 + 360 = 420, less one turn = 60, the angle checked for both triangles after
    // every frame.
    gauge_host::simulator::current().set_variable(COURSE, 90.0);
    gauge_host::simulator::current().set_variable(HEADING, 30.0);
    // These four settings keep the other conditional elements shown: power 1 with both flag gates
    // at 0 leaves the two flags visible, and a glideslope gate of 1 leaves both pointers visible.
    // The only hidden bits left to expect are then those of the triangles.
    gauge_host::simulator::current().set_variable(POWER, 1.0);
    gauge_host::simulator::current().set_variable(HDG_GATE, 0.0);
    gauge_host::simulator::current().set_variable(NAV_GATE, 0.0);
    gauge_host::simulator::current().set_variable(GS_GATE, 1.0);
    for (const to_from_case& c : cases) {
        SCOPED_TRACE("to_from " + std::to_string(c.to_from));
        gauge_host::simulator::current().set_variable(TO_FROM, c.to_from);
        gauge.frame();
        expect_hidden_exactly(gauge, c.hidden);
        // Hidden or not, both keep turning with the course.
        EXPECT_EQ(gauge[TO_ARROW].value[0], 60.0);
        EXPECT_EQ(gauge[FROM_ARROW].value[0], 60.0);
    }
}

TEST_F(Hsi, GlideslopePointersShowOnlyWhileTheGateIsOneWhateverTheGlideslope)
{
    // The closing 1.0 checks that the pointers come back after the hiding gates. Each gate is
    // paired with every glideslope value, so visibility is shown not to depend on the reading.
    const double gates[] = {1.0, 0.0, 2.0, NaN, -1.0, 1.0};
    const double glideslopes[] = {0.0, 127.0, -127.0, 1000.0, NaN};
    gauge_host::simulator::current().set_variable(POWER, 1.0);
    gauge_host::simulator::current().set_variable(HDG_GATE, 0.0);
    gauge_host::simulator::current().set_variable(NAV_GATE, 0.0);
    gauge_host::simulator::current().set_variable(TO_FROM, 1.0);
    for (double gate : gates) {
        for (double glideslope : glideslopes) {
            SCOPED_TRACE("gate " + std::to_string(gate) + ", token 0x29 " + std::to_string(glideslope));
            gauge_host::simulator::current().set_variable(GS_GATE, gate);
            gauge_host::simulator::current().set_variable(GLIDESLOPE, glideslope);
            gauge.frame();
            // TO_FROM is held at 1 throughout, which hides the FROM triangle; it belongs in the
            // expected set whatever the gate does.
            std::set<std::size_t> hidden = {FROM_ARROW};
            // NaN == 1.0 is false, so a NaN gate counts as hiding, like 0, 2 and -1.
            if (!(gate == 1.0)) {
                hidden.insert(GS_LEFT);
                hidden.insert(GS_RIGHT);
            }
            expect_hidden_exactly(gauge, hidden);
            // Checked for hidden pointers too: the y value keeps following its variable, and
            // nothing stale is left when the gate opens again.
            expect_same(glideslope, gauge[GS_LEFT].value[1], "left pointer y");
            expect_same(glideslope, gauge[GS_RIGHT].value[1], "right pointer y");
        }
    }
}

TEST_F(Hsi, FlagsHideWhilePoweredAndTheirGatesReportASignal)
{
    // The two gates are judged by different tests, which the rows with 2, -1 and NaN bring out.
    // With power 1 and both gates at 2, HDG stays shown because 2 is not 1, while NAV hides
    // because 2 is not 0. NaN acts in the same way. With power at anything but 1, both flags show
    // whatever the gates say.
    struct flag_case {
        double power;
        double hdg_gate;
        double nav_gate;
        bool hdg_hidden;
        bool nav_hidden;
    };
    // HDG hides while power and its gate both equal 1; NAV while power equals 1 and its gate is anything but 0.
    const flag_case cases[] = {
        {1.0, 1.0, 1.0, true, true},
        {1.0, 0.0, 0.0, false, false},
        {1.0, 1.0, 0.0, true, false},
        {1.0, 0.0, 1.0, false, true},
        {1.0, 2.0, 2.0, false, true},
        {1.0, -1.0, -1.0, false, true},
        {1.0, NaN, NaN, false, true},
        {0.0, 1.0, 1.0, false, false},
        {0.0, 0.0, 0.0, false, false},
        {2.0, 1.0, 1.0, false, false},
        {NaN, 1.0, 1.0, false, false},
        {1.0, 1.0, 1.0, true, true},
    };
    // Keeps the pointers shown and hides only the FROM triangle, so that the expected set varies
    // with the two flags alone.
    gauge_host::simulator::current().set_variable(GS_GATE, 1.0);
    gauge_host::simulator::current().set_variable(TO_FROM, 1.0);
    for (const flag_case& c : cases) {
        SCOPED_TRACE("power " + std::to_string(c.power) + ", HDG gate " + std::to_string(c.hdg_gate) +
                     ", NAV gate " + std::to_string(c.nav_gate));
        gauge_host::simulator::current().set_variable(POWER, c.power);
        gauge_host::simulator::current().set_variable(HDG_GATE, c.hdg_gate);
        gauge_host::simulator::current().set_variable(NAV_GATE, c.nav_gate);
        gauge.frame();
        std::set<std::size_t> hidden = {FROM_ARROW};
        if (c.hdg_hidden)
            hidden.insert(HDG_FLAG);
        if (c.nav_hidden)
            hidden.insert(NAV_FLAG);
        expect_hidden_exactly(gauge, hidden);
        // Shown flags draw frame 0, the red flag.
        EXPECT_EQ(gauge[HDG_FLAG].value[0], 0.0);
        EXPECT_EQ(gauge[NAV_FLAG].value[0], 0.0);
    }
}

TEST_F(Hsi, ElementsWithoutARuleStayShownWhateverTheVariables)
{
    // One value for all variables at once drives the elements that do have a rule into different
    // states; at 0, for example, both triangles and both glideslope pointers hide. A hidden bit
    // set on a neighbouring element by mistake would show up here.
    const double values[] = {0.0, 1.0, -1.0, NaN};
    for (double value : values) {
        SCOPED_TRACE("every variable " + std::to_string(value));
        for (std::uint32_t token : HSI_VAR_TOKENS)
            gauge_host::simulator::current().set_variable(token, value);
        // Not part of HSI_VAR_TOKENS, hence set outside the loop.
        gauge_host::simulator::current().set_variable(DEVIATION, value);
        gauge_host::simulator::current().set_variable(GLIDESLOPE, value);
        gauge.frame();
        // The nine elements with no visibility rule. The remaining six are the two triangles, the
        // two glideslope pointers and the two flags.
        for (std::size_t i : {BACKGROUND, FACE, CARD, LUBBER_LINE, HEADING_BUG, BEZEL, COURSE_POINTER, DEVIATION_BAR,
                              AIRCRAFT_SYMBOL})
            EXPECT_EQ(gauge[i].image_flags(), LOAD_FLAGS[i]) << ELEMENT_NAMES[i];
    }
}

TEST_F(Hsi, CardDeviationBarAndGlideslopeReturnTheValuesTheHostRefreshedInTheirRecords)
{
    struct own_case {
        double heading;
        double deviation;
        double glideslope;
    };
    // The inputs must come through unchanged. -720 is not wrapped into a turn, 1e6 is not clamped,
    // 0.25 is not rounded, and NaN stays NaN. This differs from the relative angles, where a turn
    // may be taken off.
    const own_case cases[] = {
        {123.5, -64.0, 127.0},
        {0.0, 0.0, 0.0},
        {359.9, 127.0, -127.0},
        {-720.0, 1e6, 0.25},
        {NaN, NaN, NaN},
    };
    gauge_host::simulator::current().set_variable(GS_GATE, 1.0);
    for (const own_case& c : cases) {
        SCOPED_TRACE("heading " + std::to_string(c.heading) + ", deviation " + std::to_string(c.deviation) +
                     ", glideslope " + std::to_string(c.glideslope));
        gauge_host::simulator::current().set_variable(HEADING, c.heading);
        gauge_host::simulator::current().set_variable(DEVIATION, c.deviation);
        gauge_host::simulator::current().set_variable(GLIDESLOPE, c.glideslope);
        gauge.frame();

        // Each value is checked in two places: in the variable embedded in the record, where the
        // host wrote it, and in the element's value, which the callback returned. Checking both
        // shows which side is wrong when they differ.
        const std::byte* card = gauge[CARD].record;
        expect_same(c.heading, peek<double>(card, SPRITE_VAR_ROTATION + VAR_VALUE), "card rotation variable");
        expect_same(c.heading, gauge[CARD].value[2], "card rotation");
        // The card's x and y variables carry token 0, so there is nothing to refresh and they stay
        // at 0.
        EXPECT_EQ(peek<double>(card, SPRITE_VAR_X + VAR_VALUE), 0.0);
        EXPECT_EQ(peek<double>(card, SPRITE_VAR_Y + VAR_VALUE), 0.0);
        EXPECT_EQ(gauge[CARD].value[0], 0.0);
        EXPECT_EQ(gauge[CARD].value[1], 0.0);

        const std::byte* bar = gauge[DEVIATION_BAR].record;
        expect_same(c.deviation, peek<double>(bar, SPRITE_VAR_X + VAR_VALUE), "deviation x variable");
        expect_same(c.deviation, gauge[DEVIATION_BAR].value[0], "deviation x");
        EXPECT_EQ(peek<double>(bar, SPRITE_VAR_Y + VAR_VALUE), 0.0);
        // The rotation variable inside the bar's record stays 0 although the bar does turn: its
        // angle is worked out from course and heading. value[2] is left out here for that reason
        // and is covered by the relative angle test.
        EXPECT_EQ(peek<double>(bar, SPRITE_VAR_ROTATION + VAR_VALUE), 0.0);
        EXPECT_EQ(gauge[DEVIATION_BAR].value[1], 0.0);

        // Both pointers have the glideslope as their y variable and no token for x, so they move
        // together and only vertically.
        for (std::size_t pointer : {GS_LEFT, GS_RIGHT}) {
            const std::byte* slider = gauge[pointer].record;
            expect_same(c.glideslope, peek<double>(slider, SLIDER_VAR_Y + VAR_VALUE),
                        std::string(ELEMENT_NAMES[pointer]) + " y variable");
            expect_same(c.glideslope, gauge[pointer].value[1], std::string(ELEMENT_NAMES[pointer]) + " y");
            EXPECT_EQ(peek<double>(slider, SLIDER_VAR_X + VAR_VALUE), 0.0);
            EXPECT_EQ(gauge[pointer].value[0], 0.0) << ELEMENT_NAMES[pointer];
        }
    }
}

TEST_F(Hsi, HeadingIsReadTwicePerUpdateIntoTheCardAndIntoTheModuleVariable)
{
    gauge_host::simulator::current().set_variable(HEADING, 42.0);
    gauge_host::simulator::current().clear_logs();
    gauge.update();

    std::vector<gauge_host::service_call> heading_lookups;
    for (const gauge_host::service_call& call : lookups())
        if (call.token == HEADING)
            heading_lookups.push_back(call);
    // One logged lookup, not two: the host's refresh of the card's own variable does not appear in
    // the log as lookup_var. The assertion also guards the index on the next line.
    ASSERT_EQ(heading_lookups.size(), 1u);
    // The log holds the record's address as a 32-bit number, and address() turns it back into a
    // pointer that can be read.
    const std::byte* module_record = gauge_host::address(heading_lookups[0].argument0);
    const std::byte* card_record = gauge[CARD].record + SPRITE_VAR_ROTATION;
    // Two separate copies of the heading. The card turns by the one in its record, while the
    // course and bug angles use the module's, so a change to one refresh path does not reach the
    // other.
    EXPECT_NE(module_record, card_record);
    EXPECT_EQ(peek<double>(module_record, VAR_VALUE), 42.0);
    EXPECT_EQ(peek<double>(card_record, VAR_VALUE), 42.0);
}

TEST_F(Hsi, PreUpdateLooksUpTheEightModuleVariablesInOrderAndNothingElse)
{
    // value is raised before each call, so the eight variables get 2.5, 3.5 and so on up to 9.5.
    // With all of them different, a value stored in the wrong record cannot pass.
    double value = 1.5;
    for (std::uint32_t token : HSI_VAR_TOKENS)
        gauge_host::simulator::current().set_variable(token, value += 1.0);
    gauge_host::simulator::current().clear_logs();
    gauge.frame();
    // Takes the unfiltered log instead of lookups(), so a call to any other service during the
    // frame makes the sequences differ.
    ASSERT_EQ(tokens(gauge_host::simulator::current().service_calls()), HSI_VAR_TOKENS) << "a frame makes the eight lookups alone";
    std::set<std::uint32_t> records;
    for (const gauge_host::service_call& call : lookups()) {
        const std::byte* record = gauge_host::address(call.argument0);
        // The full length of the record must lie inside the module, not just its first byte.
        EXPECT_TRUE(hsi_module.contains(record, offsets::module_var::SIZE));
        EXPECT_EQ(peek<std::uint32_t>(record, offsets::module_var::ID), call.token);
        EXPECT_EQ(peek<double>(record, VAR_VALUE), gauge_host::simulator::current().variable(call.token)) << hex(call.token);
        records.insert(call.argument0);
    }
    EXPECT_EQ(records.size(), 8u) << "eight distinct records";

    // A second pre-update in the same frame looks them all up again, in the same order.
    gauge_host::simulator::current().clear_logs();
    // The service is sent directly, without the element updates. Sixteen lookups must follow,
    // eight for each call: the gauge keeps no note of having refreshed already.
    gauge.service(gauge_host::PANEL_SERVICE_PRE_UPDATE);
    gauge.service(gauge_host::PANEL_SERVICE_PRE_UPDATE);
    std::vector<std::uint32_t> twice = HSI_VAR_TOKENS;
    twice.insert(twice.end(), HSI_VAR_TOKENS.begin(), HSI_VAR_TOKENS.end());
    EXPECT_EQ(tokens(lookups()), twice);
}

TEST_F(Hsi, TwoInstancesShareOneSetOfModuleVariables)
{
    // Made from the same loaded module as the fixture's gauge, so both instances run on the same
    // static data.
    gauge_host::instance second{hsi_module};
    gauge_host::simulator::current().clear_logs();
    gauge.update();
    const std::vector<gauge_host::service_call> first_lookups = lookups();
    gauge_host::simulator::current().clear_logs();
    second.update();
    const std::vector<gauge_host::service_call> second_lookups = lookups();
    // Besides checking the order, these two assertions ensure that both lists hold eight entries
    // before the loop indexes them.
    ASSERT_EQ(tokens(first_lookups), HSI_VAR_TOKENS);
    ASSERT_EQ(tokens(second_lookups), HSI_VAR_TOKENS);
    // Equal argument0 means that both instances passed the same record address for that token.
    for (std::size_t i = 0; i < HSI_VAR_TOKENS.size(); ++i)
        EXPECT_EQ(first_lookups[i].argument0, second_lookups[i].argument0) << hex(HSI_VAR_TOKENS[i]);

    // The first instance's callbacks read what the second instance's refresh left.
    gauge_host::simulator::current().set_variable(TO_FROM, 1.0);
    gauge.update();
    EXPECT_FALSE(gauge[TO_ARROW].hidden());
    gauge_host::simulator::current().set_variable(TO_FROM, -1.0);
    // Only the second instance refreshes after the change to -1. The first then runs its element
    // callbacks without a lookup of its own, yet its TO triangle hides and its FROM triangle
    // shows, which is possible only if it reads the shared records.
    second.service(gauge_host::PANEL_SERVICE_PRE_UPDATE);
    gauge_host::simulator::current().clear_logs();
    gauge.update_elements();
    EXPECT_TRUE(lookups().empty());
    EXPECT_TRUE(gauge[TO_ARROW].hidden());
    EXPECT_FALSE(gauge[FROM_ARROW].hidden());
}

// A test click in gauge coordinates. An empty event means that the point lies outside the knob
// areas and the click must have no effect.
struct click_case {
    const char* where;
    int x;
    int y;
    std::optional<std::uint32_t> event;
};

// Twelve hits and eighteen misses placed right at the edges of the areas listed in
// MouseListFramesFourKnobAreas. An area covers x up to x + width - 1: course left starts at 9 and
// is 18 wide, so 26 hits and 27 misses; from y 218 with height 36, 253 hits and 254 misses.
// Changing a rectangle means changing these points as well.
const click_case CLICK_CASES[] = {
    {"course left, middle", 17, 235, events::HSI_COURSE_LEFT},
    {"course left, top left", 9, 218, events::HSI_COURSE_LEFT},
    {"course left, bottom right", 26, 253, events::HSI_COURSE_LEFT},
    {"course right, middle", 38, 237, events::HSI_COURSE_RIGHT},
    {"course right, top left", 30, 217, events::HSI_COURSE_RIGHT},
    {"course right, bottom right", 46, 257, events::HSI_COURSE_RIGHT},
    {"heading left, middle", 263, 237, events::HSI_HEADING_LEFT},
    {"heading left, top left", 255, 218, events::HSI_HEADING_LEFT},
    {"heading left, bottom right", 271, 256, events::HSI_HEADING_LEFT},
    {"heading right, middle", 283, 235, events::HSI_HEADING_RIGHT},
    {"heading right, top left", 275, 217, events::HSI_HEADING_RIGHT},
    {"heading right, bottom right", 291, 254, events::HSI_HEADING_RIGHT},
    {"course gap, left edge", 27, 235, std::nullopt},
    {"course gap, right edge", 29, 235, std::nullopt},
    {"heading gap, left edge", 272, 237, std::nullopt},
    {"heading gap, right edge", 274, 237, std::nullopt},
    {"left of course left", 8, 235, std::nullopt},
    {"above course left", 17, 217, std::nullopt},
    {"below course left", 17, 254, std::nullopt},
    {"right of course right", 47, 237, std::nullopt},
    {"below course right", 38, 258, std::nullopt},
    {"left of heading left", 254, 237, std::nullopt},
    {"below heading left", 263, 257, std::nullopt},
    {"right of heading right", 292, 235, std::nullopt},
    {"below heading right", 283, 255, std::nullopt},
    {"above heading right", 283, 216, std::nullopt},
    {"top left corner", 0, 0, std::nullopt},
    {"dial centre", 150, 150, std::nullopt},
    {"between the knobs", 150, 240, std::nullopt},
    {"bottom right corner", 301, 289, std::nullopt},
};

TEST_F(Hsi, EachKnobAreaSendsItsEventWithValueZeroAndGapsSendNothing)
{
    gauge.frame();
    for (const click_case& c : CLICK_CASES) {
        SCOPED_TRACE(std::string(c.where) + " (" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
        // Cleared for each point, so the expected list holds a single event and a miss must leave
        // both logs empty.
        gauge_host::simulator::current().clear_logs();
        const int called = gauge.click(c.x, c.y);
        if (c.event) {
            EXPECT_EQ(called, 1);
            const std::vector<gauge_host::key_event> expected = {{*c.event, 0}};
            EXPECT_EQ(gauge_host::simulator::current().key_events(), expected);
            // Sending the key event is the only thing a knob asks of the host; a lookup made
            // during the click would raise this count.
            EXPECT_EQ(gauge_host::simulator::current().service_calls().size(), 1u);
        } else {
            EXPECT_EQ(called, 0);
            EXPECT_TRUE(gauge_host::simulator::current().key_events().empty());
            EXPECT_TRUE(gauge_host::simulator::current().service_calls().empty());
        }
    }
}

TEST_F(Hsi, EachKnobCallbackReturnsZero)
{
    const std::vector<std::byte*> rects = hsi_module.mouse_rects();
    // Entry 0 is the parent area, 1 to 4 are the knobs, and the last two close the list. The loop
    // below therefore reads rects[area + 1].
    ASSERT_EQ(rects.size(), 7u);
    // In the order of the knob entries in the mouse list, since the same index picks the callback
    // and its event.
    const std::uint32_t expected_events[] = {events::HSI_COURSE_LEFT, events::HSI_COURSE_RIGHT, events::HSI_HEADING_LEFT,
                                             events::HSI_HEADING_RIGHT};
    for (std::size_t area = 0; area < 4; ++area) {
        SCOPED_TRACE("click area " + std::to_string(area + 1));
        gauge_host::simulator::current().clear_logs();
        std::int32_t point[2] = {1, 1};
        // The callback's address is read from the static record and called directly, because the
        // result of click() does not show what the callback itself returned.
        const void* callback =
            gauge_host::address(peek<std::uint32_t>(rects[area + 1], offsets::mouse_rect::MOUSE_FUNCTION));
        const std::uint32_t result =
            gauge_host::checked_call("mouse_function", callback, {word(point), KNOB_MOUSE_FLAGS});
        EXPECT_EQ(result, 0u);
        const std::vector<gauge_host::key_event> expected = {{expected_events[area], 0}};
        EXPECT_EQ(gauge_host::simulator::current().key_events(), expected);
    }
}

TEST_F(Hsi, KnobEventsMoveNoPictureByThemselves)
{
    gauge_host::simulator::current().set_variable(COURSE, 45.0);
    gauge_host::simulator::current().set_variable(BUG, 300.0);
    gauge_host::simulator::current().set_variable(HEADING, 15.0);
    gauge_host::simulator::current().set_variable(TO_FROM, 1.0);
    gauge_host::simulator::current().set_variable(GS_GATE, 1.0);
    gauge_host::simulator::current().set_variable(DEVIATION, 20.0);
    gauge_host::simulator::current().set_variable(GLIDESLOPE, -30.0);
    gauge.frame();

    // Copies, not pointers: the records are updated in place, so a kept pointer would compare a
    // record with itself.
    std::vector<std::vector<std::byte>> records;
    std::vector<std::array<double, 3>> values;
    for (const gauge_host::element& e : gauge.elements()) {
        // The record length depends on the element type, so each snapshot takes its own size. Too
        // small a size would leave the end of a record unchecked.
        const std::size_t size = offsets::element_size(e.type);
        records.emplace_back(e.record, e.record + size);
        values.push_back({e.value[0], e.value[1], e.value[2]});
    }

    for (const click_case& c : CLICK_CASES)
        if (c.event)
            gauge.click(c.x, c.y);
    // The log was not cleared in this test, so the count of twelve also shows that the first frame
    // sent no key events.
    ASSERT_EQ(gauge_host::simulator::current().key_events().size(), 12u);
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i)
        EXPECT_TRUE(std::memcmp(records[i].data(), gauge[i].record, records[i].size()) == 0)
            << ELEMENT_NAMES[i] << " record changed by a click";

    // The variables have not been touched, so this frame must reproduce the first one byte for
    // byte. A knob only sends an event; the picture moves once the simulator's variables change,
    // and a callback that stored its own course or heading offset would be caught here.
    gauge.frame();
    for (std::size_t i = 0; i < ELEMENT_COUNT; ++i) {
        EXPECT_TRUE(std::memcmp(records[i].data(), gauge[i].record, records[i].size()) == 0)
            << ELEMENT_NAMES[i] << " record changed at the next frame";
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_EQ(values[i][axis], gauge[i].value[axis]) << ELEMENT_NAMES[i] << " value " << axis;
    }
}

// The static records, read by offset from a module that no instance has touched.
class HsiRecords : public ::testing::Test {
protected:
    // Without an instance, no callback has set a hidden bit and no refresh has filled in a value,
    // so the records still hold what the module was loaded with.
    test_support::test_simulator sim;
    gauge_host::module hsi_module{test_support::dist_module("compasscard")};
};

namespace gh = offsets::gauge_header;

TEST_F(HsiRecords, HeaderNamesTheGaugeItsRootAndItsMouseList)
{
    const std::byte* header = hsi_module.header();
    EXPECT_EQ(peek<std::uint32_t>(header, gh::VERSION), 800u);
    EXPECT_EQ(hsi_module.gauge_name(), "compasscard");
    // Steps in fours because each routine field is a 32-bit address. Every field from
    // QUERY_ROUTINE to KILL_ROUTINE must be null, while the gauge callback checked below must
    // point into the module.
    for (std::size_t routine = gh::QUERY_ROUTINE; routine <= gh::KILL_ROUTINE; routine += 4)
        EXPECT_EQ(peek<std::uint32_t>(header, routine), 0u) << "routine at +" << routine;
    EXPECT_EQ(peek<std::uint32_t>(header, gh::SIZE_X_MM), 100u);
    EXPECT_EQ(peek<std::uint32_t>(header, gh::SIZE_Y_MM), 0u);
    EXPECT_EQ(peek<float>(header, gh::X_ADJUST), 0.0f);
    EXPECT_EQ(peek<float>(header, gh::Y_ADJUST), 0.0f);
    EXPECT_EQ(peek<std::uint32_t>(header, gh::MOUSE_RECT), word(hsi_module.mouse_rects().at(0)));
    EXPECT_TRUE(hsi_module.contains(gauge_host::address(peek<std::uint32_t>(header, gh::GAUGE_CALLBACK))));
    EXPECT_EQ(peek<std::uint32_t>(header, gh::USER_DATA), 0u);
}

// The fifteen elements, bottom layer first.
std::vector<std::byte*> expect_hsi_chain(const gauge_host::module& m)
{
    constexpr std::uint32_t STATIC = gauge_host::ELEMENT_TYPE_STATIC_IMAGE, NEEDLE = gauge_host::ELEMENT_TYPE_NEEDLE,
                            SLIDER = gauge_host::ELEMENT_TYPE_SLIDER, ICON = gauge_host::ELEMENT_TYPE_ICON,
                            SPRITE = gauge_host::ELEMENT_TYPE_SPRITE;
    // Row order is the chain order and must match the enum. The TO and FROM rows share position
    // and offset, so the two triangles turn about the same point and swap in place when one is
    // hidden and the other shown.
    const test_support::chain_row rows[ELEMENT_COUNT] = {
        // name                        type    id      position   ofs       image_flags
        {ELEMENT_NAMES[BACKGROUND],      STATIC, 0x100,  0,   0,    0,   0,   LOAD_FLAGS[BACKGROUND]},
        {ELEMENT_NAMES[FACE],            STATIC, 0x1100, 0,   0,    0,   0,   LOAD_FLAGS[FACE]},
        {ELEMENT_NAMES[CARD],            SPRITE, 0x1200, 0,   0,    149, 149, LOAD_FLAGS[CARD]},
        {ELEMENT_NAMES[LUBBER_LINE],     STATIC, 0x2400, 145, 30,   0,   0,   LOAD_FLAGS[LUBBER_LINE]},
        {ELEMENT_NAMES[HEADING_BUG],     NEEDLE, 0x2500, 151, 149,  16,  10,  LOAD_FLAGS[HEADING_BUG]},
        {ELEMENT_NAMES[GS_LEFT],         SLIDER, 0x2000, 23,  147,  0,   0,   LOAD_FLAGS[GS_LEFT]},
        {ELEMENT_NAMES[GS_RIGHT],        SLIDER, 0x2100, 256, 147,  0,   0,   LOAD_FLAGS[GS_RIGHT]},
        {ELEMENT_NAMES[BEZEL],           STATIC, 0x1400, 0,   0,    0,   0,   LOAD_FLAGS[BEZEL]},
        {ELEMENT_NAMES[TO_ARROW],        NEEDLE, 0x2600, 153, 152,  85,  48,  LOAD_FLAGS[TO_ARROW]},
        {ELEMENT_NAMES[FROM_ARROW],      NEEDLE, 0x2700, 153, 152,  85,  48,  LOAD_FLAGS[FROM_ARROW]},
        {ELEMENT_NAMES[COURSE_POINTER],  NEEDLE, 0x1700, 151, 150,  83,  46,  LOAD_FLAGS[COURSE_POINTER]},
        {ELEMENT_NAMES[DEVIATION_BAR],   SPRITE, 0x2200, 0,   0,    150, 150, LOAD_FLAGS[DEVIATION_BAR]},
        {ELEMENT_NAMES[AIRCRAFT_SYMBOL], STATIC, 0x1600, 131, 127,  0,   0,   LOAD_FLAGS[AIRCRAFT_SYMBOL]},
        {ELEMENT_NAMES[NAV_FLAG],        ICON,   0x1800, 77,  46,   0,   0,   LOAD_FLAGS[NAV_FLAG]},
        {ELEMENT_NAMES[HDG_FLAG],        ICON,   0x1900, 153, 46,   0,   0,   LOAD_FLAGS[HDG_FLAG]},
    };
    // Returns the records in chain order, which lets callers index them with the enum. Callers
    // check the size first.
    return test_support::expect_chain(m, rows);
}

TEST_F(HsiRecords, ChainHoldsTheFifteenElementsBottomToTop)
{
    EXPECT_EQ(expect_hsi_chain(hsi_module).size(), ELEMENT_COUNT);
}

TEST_F(HsiRecords, NeedlesCarryTwoEntryTablesAndNoVariable)
{
    namespace n = offsets::needle;
    namespace entry = offsets::nonlinearity;
    // The needles differ only in their two table points; the values and degrees are the same for
    // all four and are checked as literals below.
    struct table_row {
        std::size_t element;
        std::int32_t x0, y0;
        std::int32_t x1, y1;
    };
    const table_row rows[] = {
        //              entry 0 pt  entry 1 pt
        {HEADING_BUG,    150, 50,   147, 49},
        {TO_ARROW,       151, 54,   147, 49},
        {FROM_ARROW,     150, 53,   148, 50},
        {COURSE_POINTER, 150, 55,   149, 54},
    };
    const std::vector<std::byte*> chain = expect_hsi_chain(hsi_module);
    ASSERT_EQ(chain.size(), ELEMENT_COUNT);
    for (const table_row& row : rows) {
        SCOPED_TRACE(ELEMENT_NAMES[row.element]);
        const std::byte* needle = chain[row.element];
        // A result of -1 means that no byte of the variable is set. The needles thus have nothing
        // for the host to refresh, and their angle comes from the update callback alone.
        EXPECT_EQ(test_support::first_unnamed_nonzero(needle + n::SOURCE_VAR, offsets::module_var::SIZE, {}), -1)
            << "source_var all zero";
        // Count and location are asserted before the table is read, since a wrong pointer or a
        // shorter table would send the reads below outside it.
        ASSERT_EQ(peek<std::int32_t>(needle, n::NONLINEARITY_COUNT), 2);
        const std::byte* table = gauge_host::address(peek<std::uint32_t>(needle, n::NONLINEARITY_TABLE));
        ASSERT_TRUE(hsi_module.contains(table, 2 * entry::SIZE));
        const std::byte* second = table + entry::SIZE;
        EXPECT_EQ(peek<std::int32_t>(table, entry::PT_X), row.x0);
        EXPECT_EQ(peek<std::int32_t>(table, entry::PT_Y), row.y0);
        EXPECT_EQ(peek<double>(table, entry::VALUE), 0.0);
        EXPECT_EQ(peek<double>(table, entry::DEGREES), 0.0);
        EXPECT_EQ(peek<std::int32_t>(second, entry::PT_X), row.x1);
        EXPECT_EQ(peek<std::int32_t>(second, entry::PT_Y), row.y1);
        // 359 is also the limit above which the relative angle has a turn taken off. Both entries
        // carry 0 degrees.
        EXPECT_EQ(peek<double>(second, entry::VALUE), 359.0);
        EXPECT_EQ(peek<double>(second, entry::DEGREES), 0.0);
        EXPECT_TRUE(hsi_module.contains(gauge_host::address(peek<std::uint32_t>(needle, n::UPDATE_CALLBACK))));
    }
}

TEST_F(HsiRecords, SlidersAndSpritesCarryTheirTokensAndScales)
{
    namespace sl = offsets::slider;
    namespace sp = offsets::sprite;
    namespace ic = offsets::icon;
    const std::vector<std::byte*> chain = expect_hsi_chain(hsi_module);
    ASSERT_EQ(chain.size(), ELEMENT_COUNT);
    for (std::size_t pointer : {GS_LEFT, GS_RIGHT}) {
        SCOPED_TRACE(ELEMENT_NAMES[pointer]);
        const std::byte* slider = chain[pointer];
        EXPECT_EQ(peek<std::uint32_t>(slider, sl::SOURCE_VAR_X), 0u);
        EXPECT_EQ(test_support::first_unnamed_nonzero(slider + sl::X_AXIS_SETTINGS, sl::X_AXIS_SETTINGS_SIZE, {}), -1)
            << "x-axis settings";
        // The token is the first word of the embedded variable, so it is read at the variable's
        // own offset, with nothing added.
        EXPECT_EQ(peek<std::uint32_t>(slider, sl::SOURCE_VAR_Y), GLIDESLOPE);
        // Compared exactly. The literal is 52.5 / 127 cut to fifteen digits and is not the same
        // double as that quotient, so replacing it with the division would fail the test.
        EXPECT_EQ(peek<double>(slider, sl::SCALE_Y), 0.413385826771654);
        EXPECT_TRUE(hsi_module.contains(gauge_host::address(peek<std::uint32_t>(slider, sl::CALLBACK_X))));
        EXPECT_TRUE(hsi_module.contains(gauge_host::address(peek<std::uint32_t>(slider, sl::CALLBACK_Y))));
    }

    struct sprite_row {
        std::size_t element;
        std::uint32_t token_x;
        double scale_x;
        std::uint32_t token_y;
        double scale_y;
        std::uint32_t token_rotation;
        double scale_rotation;
    };
    // A token of 0 marks an axis without a variable. The bar's rotation is such an axis but still
    // has a scale of -1.0, because its angle is supplied by the callback. The card is the reverse:
    // only its rotation has a token, the heading.
    const sprite_row rows[] = {
        {CARD, 0, 0.0, 0, 0.0, HEADING, 1.0},
        {DEVIATION_BAR, DEVIATION, -0.37007874015748, 0, 0.0, 0, -1.0},
    };
    for (const sprite_row& row : rows) {
        SCOPED_TRACE(ELEMENT_NAMES[row.element]);
        const std::byte* sprite = chain[row.element];
        EXPECT_EQ(peek<std::uint32_t>(sprite, sp::SOURCE_VAR_X), row.token_x);
        EXPECT_EQ(peek<double>(sprite, sp::SCALE_X), row.scale_x);
        EXPECT_EQ(peek<std::uint32_t>(sprite, sp::SOURCE_VAR_Y), row.token_y);
        EXPECT_EQ(peek<double>(sprite, sp::SCALE_Y), row.scale_y);
        EXPECT_EQ(peek<std::uint32_t>(sprite, sp::SOURCE_VAR_ROTATION), row.token_rotation);
        EXPECT_EQ(peek<double>(sprite, sp::SCALE_ROTATION), row.scale_rotation);
        EXPECT_EQ(peek<float>(sprite, sp::TEXTURE_SCALE_X), 1.0f);
        EXPECT_EQ(peek<float>(sprite, sp::TEXTURE_SCALE_Y), 1.0f);
        // All three callbacks must be present, also on axes whose token is 0.
        for (std::size_t callback : {sp::CALLBACK_X, sp::CALLBACK_Y, sp::CALLBACK_ROTATION})
            EXPECT_TRUE(hsi_module.contains(gauge_host::address(peek<std::uint32_t>(sprite, callback))))
                << "callback at +" << callback;
    }

    for (std::size_t flag : {NAV_FLAG, HDG_FLAG}) {
        SCOPED_TRACE(ELEMENT_NAMES[flag]);
        const std::byte* icon = chain[flag];
        EXPECT_EQ(peek<std::uint32_t>(icon, ic::SOURCE_VAR), 0u);
        EXPECT_EQ(peek<std::uint32_t>(icon, ic::ICON_MODE), 3u);
        // Two frames, yet the flag test expects value 0 in every case: a flag goes away through
        // the hidden bit, not by switching to the second frame.
        EXPECT_EQ(peek<std::int32_t>(icon, ic::FRAME_COUNT), 2);
        EXPECT_TRUE(hsi_module.contains(gauge_host::address(peek<std::uint32_t>(icon, ic::UPDATE_CALLBACK))));
    }
}

TEST_F(HsiRecords, MouseListFramesFourKnobAreas)
{
    // The parent row comes first and two closing rows end the list; none of them has a callback.
    // Rows 1 to 4 must keep their order, because the callback test pairs them with events by
    // index.
    const test_support::mouse_row rows[] = {
        //type x    y    w   h   cursor flags             callback
        {1,    0,   0,   0,  0,  -1,    0,                false},
        {2,    9,   218, 18, 36, 2,     KNOB_MOUSE_FLAGS, true},
        {2,    30,  217, 17, 41, 1,     KNOB_MOUSE_FLAGS, true},
        {2,    255, 218, 17, 39, 2,     KNOB_MOUSE_FLAGS, true},
        {2,    275, 217, 17, 38, 1,     KNOB_MOUSE_FLAGS, true},
        {3,    0,   0,   0,  0,  -1,    0,                false},
        {0,    0,   0,   0,  0,  -1,    0,                false},
    };
    test_support::expect_mouse_list(hsi_module, rows);
}

TEST_F(HsiRecords, ModuleHoldsTheNineteenBitmaps)
{
    // One bitmap for each of the fifteen element ids, plus four with the next id up: 0x1201 and
    // 0x2201 for the two sprites, 0x1801 and 0x1901 for the second frames of the two flags.
    const test_support::bitmap_row rows[] = {
        {0x100, 302, 290, 24},  {0x1100, 302, 290, 24}, {0x1200, 207, 207, 24}, {0x1201, 302, 290, 24},
        {0x1400, 302, 290, 24}, {0x1600, 43, 46, 24},   {0x1700, 166, 93, 24},  {0x1800, 70, 29, 24},
        {0x1801, 70, 29, 24},   {0x1900, 70, 29, 24},   {0x1901, 70, 29, 24},   {0x2000, 18, 17, 24},
        {0x2100, 18, 17, 24},   {0x2200, 256, 256, 24}, {0x2201, 302, 290, 24}, {0x2400, 10, 75, 8},
        {0x2500, 118, 22, 24},  {0x2600, 166, 93, 24},  {0x2700, 166, 93, 24},
    };
    test_support::expect_bitmaps(hsi_module, rows);
}

}  // namespace
