// The gear lights (wheelstatus) through the host: the frame each light shows for its gear position, the header
// routines' forwarding to the element-list services, the absence of any click area, and the records by offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "test_support.h"

using namespace gauge_host;

namespace {

using test_support::word;
namespace header = offsets::gauge_header;
namespace icon = offsets::icon;

// Short names for the three gear positions, one for each light.
constexpr std::uint32_t UPPER_TOKEN = tokens::GEAR_UPPER;
constexpr std::uint32_t LOWER_LEFT_TOKEN = tokens::GEAR_LOWER_LEFT;
constexpr std::uint32_t LOWER_RIGHT_TOKEN = tokens::GEAR_LOWER_RIGHT;

// Size of the face bitmap 0x100; the click sweep uses it to cover every pixel.
constexpr int FACE_WIDTH = 88;
constexpr int FACE_HEIGHT = 51;

// Frame numbers as the element's value holds them. They are small whole numbers, exact in a
// double, so the tests can compare them with ==.
constexpr double UNLIT = 0.0;
constexpr double RED = 1.0;
constexpr double GREEN = 2.0;

// The lights in chain order, after the face.
struct light {
    // Index into the element chain, which starts at 1 for the lights because the face is 0.
    std::size_t element;
    std::uint32_t token;
    const char* name;
};
// Must stay in chain order: ChainOfFourAsLoaded takes the light for element i from LIGHTS[i - 1].
constexpr light LIGHTS[] = {
    {1, UPPER_TOKEN, "upper"},
    {2, LOWER_LEFT_TOKEN, "lower left"},
    {3, LOWER_RIGHT_TOKEN, "lower right"},
};

// The simulator is declared first so that it is there while the module loads and unloads. Each
// test gets a new pair.
class GearLights : public ::testing::Test {
protected:
    test_support::test_simulator sim;
    module wheelstatus{test_support::dist_module("wheelstatus")};
};

TEST_F(GearLights, EachSourceValueShowsItsFrame)
{
    // Serves both as a source value and as the upward direction for nextafter, which gives the
    // very next double.
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct source_case {
        double value;
        double frame;
    };
    // Up to and including 100 a light is unlit, at exactly 16383 it is green, and at any other
    // value above 100 it is red, even beyond 16383. NaN compares false with everything and has to
    // come out unlit. The neighbours of 100 and 16383 pin down both limits to a single step of a
    // double.
    const source_case cases[] = {
        {0.0, UNLIT},
        {-0.0, UNLIT},
        {1.0, UNLIT},
        {2.0, UNLIT},
        {50.0, UNLIT},
        {100.0, UNLIT},
        {std::nextafter(100.0, inf), RED},  // would read as 100 if narrowed to single precision
        {100.5, RED},
        {8000.0, RED},
        {16382.5, RED},
        {std::nextafter(16383.0, 0.0), RED},  // would read as 16383 if narrowed to single precision
        {16383.0, GREEN},
        {std::nextafter(16383.0, inf), RED},
        {16383.5, RED},
        {16384.0, RED},
        {-1.0, UNLIT},
        {-100.5, UNLIT},
        {-16383.0, UNLIT},
        {std::numeric_limits<double>::quiet_NaN(), UNLIT},
        {inf, RED},
        {-inf, UNLIT},
    };
    instance gauge(wheelstatus);
    // Only one token is changed at a time, and it goes back to 0 before the next light's turn.
    for (const light& l : LIGHTS) {
        for (const source_case& c : cases) {
            simulator::current().set_variable(l.token, c.value);
            gauge.frame();
            // The message gives the value in hexadecimal too, since the neighbours of 100 and
            // 16383 look like the round number in the default format.
            EXPECT_EQ(gauge[l.element].value[0], c.frame)
                << l.name << " light, source value " << std::hexfloat << c.value << std::defaultfloat << " ("
                << c.value << ")";
        }
        simulator::current().set_variable(l.token, 0.0);
    }
}

TEST_F(GearLights, EachLightFollowsOnlyItsOwnToken)
{
    instance gauge(wheelstatus);
    // Every light gets a different position in each round, so a light reading another's token shows the wrong frame.
    const double positions[] = {16383.0, 8000.0, 0.0};
    // Matched to positions by index: 16383 is green, 8000 red and 0 unlit.
    const double frames[] = {GREEN, RED, UNLIT};
    for (std::size_t round = 0; round < 3; ++round) {
        // Shifts the positions by one place per round. Round 0 gives upper, lower left and lower
        // right 16383, 8000 and 0; round 1 gives them 8000, 0 and 16383. After three rounds each
        // light has shown all three frames.
        for (std::size_t i = 0; i < 3; ++i)
            simulator::current().set_variable(LIGHTS[i].token, positions[(i + round) % 3]);
        gauge.frame();
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(gauge[LIGHTS[i].element].value[0], frames[(i + round) % 3])
                << LIGHTS[i].name << " light, round " << round;
    }

    // In the last round above some lower lights were lit. With only the upper token set again,
    // they must go dark instead of keeping an old frame or following the upper one.
    simulator::current().clear_variables();
    simulator::current().set_variable(UPPER_TOKEN, 16383.0);
    gauge.frame();
    EXPECT_EQ(gauge[1].value[0], GREEN);
    EXPECT_EQ(gauge[2].value[0], UNLIT);
    EXPECT_EQ(gauge[3].value[0], UNLIT);
}

// The element-list services the module called, with their arguments, in order.
std::vector<std::string> element_list_calls()
{
    std::vector<std::string> seen;
    // Nothing is filtered out: a call to any other service would appear in the list as well and
    // break the comparison.
    for (const service_call& call : simulator::current().service_calls()) {
        std::string text = std::string(call.service) + "(" + hex(call.argument0);
        // Only install and generate are compared on a second argument; the other calls are written
        // with the root alone.
        if (call.service == "element_list_install" || call.service == "element_list_generate")
            text += ", " + hex(call.argument1);
        seen.push_back(text + ")");
    }
    return seen;
}

TEST_F(GearLights, HeaderRoutinesForwardEachPhaseWithTheRootAndTheHostsArgument)
{
    const std::string root = hex(word(wheelstatus.root()));
    const std::string handle = hex(word(wheelstatus.handle()));
    // Includes the top bit and all ones, so a routine that cut or altered the phase on its way to
    // the generate service would be caught.
    const std::uint32_t phases[] = {0, 1, 2, 0x80000000, 0xFFFFFFFF};

    instance gauge(wheelstatus);
    // Creating the instance is enough to bring about these three calls, in this order, with the
    // module handle passed to install.
    std::vector<std::string> expected = {
        "element_list_query(" + root + ")",
        "element_list_install(" + root + ", " + handle + ")",
        "element_list_initialize(" + root + ")",
    };
    // Each phase adds an update, a generate and a plot, so five phases make 15 calls between the
    // three at the start and the one at the end.
    for (std::uint32_t phase : phases) {
        gauge.update();
        gauge.draw(phase);
        expected.push_back("element_list_update(" + root + ")");
        expected.push_back("element_list_generate(" + root + ", " + hex(phase) + ")");
        expected.push_back("element_list_plot(" + root + ")");
    }
    gauge.kill();
    expected.push_back("element_list_kill(" + root + ")");

    EXPECT_EQ(element_list_calls(), expected);
    // The gauge's own count of plots has to agree with the log: one for each draw.
    EXPECT_EQ(gauge.plots(), static_cast<int>(std::size(phases)));
}

TEST_F(GearLights, HeaderRoutinesTakeTheRootAfreshAtEveryCall)
{
    // The header does not point at the root element but at a variable holding its address.
    // Changing that variable changes the root without touching the header.
    std::byte* root_variable = address(peek<std::uint32_t>(wheelstatus.header(), header::ELEMENTS_LIST));
    // Kept so that the real root can be put back.
    const std::uint32_t face = peek<std::uint32_t>(root_variable, 0);
    instance gauge(wheelstatus);
    const std::uint32_t upper = word(gauge[1].record);

    // A root swapped between calls must reach the services at once.
    simulator::current().clear_logs();
    // Makes the upper light the root for one frame, so all three calls of that frame must carry
    // its address.
    poke<std::uint32_t>(root_variable, 0, upper);
    gauge.frame();
    // Restored before the kill, so the chain is taken down from its real root, and the update and
    // the kill show that the change back is noticed too.
    poke<std::uint32_t>(root_variable, 0, face);
    gauge.update();
    gauge.kill();

    // A plain frame() draws with phase 1, hence the 0x1 in the generate line.
    const std::vector<std::string> expected = {
        "element_list_update(" + hex(upper) + ")",
        "element_list_generate(" + hex(upper) + ", 0x1)",
        "element_list_plot(" + hex(upper) + ")",
        "element_list_update(" + hex(face) + ")",
        "element_list_kill(" + hex(face) + ")",
    };
    EXPECT_EQ(element_list_calls(), expected);
}

TEST_F(GearLights, NoClickReachesACallbackAnywhereOnTheFace)
{
    instance gauge(wheelstatus);
    gauge.frame();
    // The frame above makes service calls of its own. Clearing them leaves only what the clicks
    // cause, which has to be nothing.
    simulator::current().clear_logs();
    const std::uint32_t flags[] = {MOUSE_LEFTSINGLE, MOUSE_RIGHTSINGLE, MOUSE_MIDDLESINGLE, MOUSE_LEFTDRAG,
                                   MOUSE_LEFTRELEASE, MOUSE_MOVE, 0x20200000, 0xFFFFFFFF};
    // Counts callbacks over all 88 * 51 * 8 = 35904 clicks and keeps only the first place hit, so
    // a failure gives one short message instead of thousands.
    int reached = 0;
    std::string first;
    for (std::uint32_t f : flags)
        for (int y = 0; y < FACE_HEIGHT; ++y)
            for (int x = 0; x < FACE_WIDTH; ++x)
                if (int called = gauge.click(x, y, f); called != 0) {
                    if (reached == 0)
                        first = std::to_string(x) + "," + std::to_string(y) + " flags " + hex(f);
                    reached += called;
                }
    EXPECT_EQ(reached, 0) << "first at " << first;
    EXPECT_TRUE(simulator::current().service_calls().empty());
}

TEST_F(GearLights, ServiceCodesChangeNothing)
{
    instance gauge(wheelstatus);
    gauge.frame();
    // Copies the header, every element record at the length its type calls for, and every mouse
    // record, into one row of bytes. Comparing two such rows finds a change in any of them.
    auto snapshot = [&] {
        std::vector<std::byte> bytes(wheelstatus.header(), wheelstatus.header() + header::SIZE);
        for (const element& e : gauge.elements())
            bytes.insert(bytes.end(), e.record, e.record + offsets::element_size(e.type));
        for (std::byte* rect : wheelstatus.mouse_rects())
            bytes.insert(bytes.end(), rect, rect + offsets::mouse_rect::SIZE);
        return bytes;
    };
    const std::vector<std::byte> before = snapshot();
    simulator::current().clear_logs();
    // Unlike the idle codes in the frame test, this list includes 4, 6, 10 and 12, as this gauge
    // must not react to those either.
    for (std::int32_t code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255, -1})
        for (std::uint32_t extra : {0u, 1u, 0xFFFFFFFFu}) {
            gauge.service(code, extra);
            EXPECT_TRUE(simulator::current().service_calls().empty()) << "code " << code << ", extra " << hex(extra);
            EXPECT_TRUE(snapshot() == before) << "code " << code << ", extra " << hex(extra);
        }
}

// Every 4-byte word of a record at an offset not named is zero.
void expect_zero_except(const std::byte* record, std::size_t size, const std::set<std::size_t>& named,
                        const std::string& what)
{
    // Goes by 4-byte words, so named must hold the offset at which each word starts. An 8-byte
    // field would need both of its offsets listed.
    for (std::size_t offset = 0; offset < size; offset += 4) {
        if (!named.contains(offset)) {
            EXPECT_EQ(peek<std::uint32_t>(record, offset), 0u) << what << " +" << offset;
        }
    }
}

TEST_F(GearLights, HeaderAsLoaded)
{
    const std::byte* h = wheelstatus.header();
    EXPECT_EQ(h, address(peek<std::uint32_t>(wheelstatus.linkage(), offsets::linkage::GAUGE_HEADER)));
    EXPECT_EQ(peek<std::uint32_t>(h, header::VERSION), 800u);
    const char* name = reinterpret_cast<const char*>(address(peek<std::uint32_t>(h, header::NAME)));
    // Twelve bytes: the eleven letters of the name and the closing zero. Checked before the string
    // is read, so that the comparison stays inside the module.
    ASSERT_TRUE(wheelstatus.contains(name, 12));
    EXPECT_STREQ(name, "wheelstatus");

    const std::byte* root_variable = address(peek<std::uint32_t>(h, header::ELEMENTS_LIST));
    // The variable must lie in the module before its content is read on the next line.
    ASSERT_TRUE(wheelstatus.contains(root_variable, 4));
    EXPECT_TRUE(wheelstatus.contains(address(peek<std::uint32_t>(root_variable, 0)), offsets::static_image::SIZE));

    // The fields allowed to be nonzero. The routine offsets are added in the loop below, and
    // everything left over has to be zero, which also catches a value in a field that no line here
    // mentions.
    std::set<std::size_t> named = {header::VERSION, header::NAME, header::ELEMENTS_LIST, header::SIZE_X_MM,
                                   header::MOUSE_RECT, header::GAUGE_CALLBACK};
    for (std::size_t offset = header::QUERY_ROUTINE; offset <= header::KILL_ROUTINE; offset += 4) {
        const std::uint32_t routine = peek<std::uint32_t>(h, offset);
        EXPECT_NE(routine, 0u) << "header routine at +" << offset;
        EXPECT_TRUE(wheelstatus.contains(address(routine))) << "header routine at +" << offset;
        named.insert(offset);
    }
    EXPECT_EQ(peek<std::uint32_t>(h, header::SIZE_X_MM), 100u);
    EXPECT_EQ(peek<float>(h, header::X_ADJUST), 0.0f);
    EXPECT_EQ(peek<float>(h, header::Y_ADJUST), 0.0f);
    // Room for three records, the whole list of this gauge: opening, closing and end.
    EXPECT_TRUE(wheelstatus.contains(address(peek<std::uint32_t>(h, header::MOUSE_RECT)), 3 * offsets::mouse_rect::SIZE));
    EXPECT_TRUE(wheelstatus.contains(address(peek<std::uint32_t>(h, header::GAUGE_CALLBACK))));
    expect_zero_except(h, header::SIZE, named, "header");
}

TEST_F(GearLights, ChainOfFourAsLoaded)
{
    constexpr std::uint32_t STATIC = ELEMENT_TYPE_STATIC_IMAGE;
    constexpr std::uint32_t ICON = ELEMENT_TYPE_ICON;
    // All three lights use resource id 0x1100 and so share one set of pictures; only their
    // positions and tokens differ.
    const test_support::chain_row rows[] = {
        // name         type    id      x   y   ofs    image_flags
        {"face",        STATIC, 0x100,  0,  0,  0, 0,  0x83},
        {"upper",       ICON,   0x1100, 24, 1,  0, 0,  0x4083},
        {"lower left",  ICON,   0x1100, 1,  24, 0, 0,  0x4083},
        {"lower right", ICON,   0x1100, 43, 24, 0, 0,  0x4083},
    };
    const std::vector<std::byte*> chain = test_support::expect_chain(wheelstatus, rows);
    ASSERT_EQ(chain.size(), std::size(rows));
    namespace e = offsets::element;
    // A set keeps equal addresses once, so a size of 1 at the end means that all three lights hold
    // the same callback.
    std::set<std::uint32_t> callbacks;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::byte* record = chain[i];
        const std::string what = rows[i].name;
        // These fields are common to the face and the lights; the icon's own four are added only
        // for rows of that type.
        std::set<std::size_t> named = {e::TYPE, e::RESOURCE_ID, e::POSITION_X, e::POSITION_Y, e::GAUGE_HEADER,
                                       e::NEXT_ELEMENT, e::FAILURE_SYSTEMS, e::IMAGE_FLAGS};
        if (rows[i].type == ICON) {
            // The face is row 0 and not an icon, so i is at least 1 here and i - 1 is a valid
            // index.
            EXPECT_EQ(peek<std::uint32_t>(record, icon::SOURCE_VAR), LIGHTS[i - 1].token) << what;
            EXPECT_EQ(peek<std::uint32_t>(record, icon::ICON_MODE), 3u) << what << " icon_mode";
            EXPECT_EQ(peek<std::int32_t>(record, icon::FRAME_COUNT), 3) << what << " frame_count";
            const std::uint32_t callback = peek<std::uint32_t>(record, icon::UPDATE_CALLBACK);
            EXPECT_TRUE(wheelstatus.contains(address(callback))) << what << " update_callback";
            callbacks.insert(callback);
            named.insert({icon::SOURCE_VAR, icon::ICON_MODE, icon::FRAME_COUNT, icon::UPDATE_CALLBACK});
        }
        expect_zero_except(record, offsets::element_size(rows[i].type), named, what);
    }
    EXPECT_EQ(callbacks.size(), 1u) << "the three lights share one callback";
}

TEST_F(GearLights, MouseListOfThreeRecordsWithoutAClickArea)
{
    // There is no record of type 2, the type a click area has, which is why the sweep over the
    // face reaches nothing.
    const test_support::mouse_row rows[] = {
        // type x  y  w  h  cursor flags callback
        {1,     0, 0, 0, 0, -1,    0,    false},
        {3,     0, 0, 0, 0, -1,    0,    false},
        {0,     0, 0, 0, 0, -1,    0,    false},
    };
    test_support::expect_mouse_list(wheelstatus, rows);
}

TEST_F(GearLights, HoldsItsFourBitmaps)
{
    // One picture for the face and three for the lights, 0x1100 to 0x1102, in step with their
    // frame count of 3. The first of the three is one pixel larger each way than the other two.
    const test_support::bitmap_row rows[] = {
        // id    width height depth
        {0x100,  88,   51,    8},
        {0x1100, 43,   23,    8},
        {0x1101, 42,   22,    8},
        {0x1102, 42,   22,    8},
    };
    test_support::expect_bitmaps(wheelstatus, rows);
}

}  // namespace
