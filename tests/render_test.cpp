// Drawing through the host: each instrument's telling states against reference pictures, and the geometry that a
// reference picture could hide (a reference made from a wrong drawing looks just as settled as a right one).
//
// After a deliberate change of art or drawing, make new references and look at every one of them:
//   GAUGE_UPDATE_REFERENCES=1 ctest --test-dir build -R render_test
// A mismatch leaves the drawn picture and a difference picture in build/tests/render_failures/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <zlib.h>

#include "picture_stream.h"
#include "raster.h"
#include "render.h"
#include "test_support.h"

using namespace gauge_host;

namespace {

constexpr std::uint32_t COURSE = tokens::HSI_COURSE;
constexpr std::uint32_t HEADING = tokens::HSI_HEADING;
constexpr std::uint32_t DEVIATION = tokens::HSI_DEVIATION;
constexpr std::uint32_t TO_FROM = tokens::HSI_TO_FROM;
constexpr std::uint32_t POWER = tokens::DME_POWER;
constexpr std::uint32_t DME1_DISTANCE = tokens::DME1_DISTANCE;
constexpr std::uint32_t DME1_SPEED = tokens::DME1_SPEED;
constexpr std::uint32_t DME2_DISTANCE = tokens::DME2_DISTANCE;
constexpr std::uint32_t DME2_SPEED = tokens::DME2_SPEED;
constexpr std::uint32_t DME_TIME = tokens::DME_TIME;
constexpr std::uint32_t GEAR[3] = {tokens::GEAR_UPPER, tokens::GEAR_LOWER_LEFT, tokens::GEAR_LOWER_RIGHT};
constexpr double GEAR_UP = 0.0;
constexpr double GEAR_IN_TRANSIT = 8000.0;
constexpr double GEAR_DOWN = 16383.0;

// HSI chain positions, bottom layer first.
constexpr std::size_t HSI_CARD = 2;
constexpr std::size_t HSI_TO_ARROW = 8;
constexpr std::size_t HSI_FROM_ARROW = 9;
constexpr std::size_t HSI_COURSE_POINTER = 10;
constexpr std::size_t HSI_DEVIATION_BAR = 11;
// DME chain positions.
constexpr std::size_t DME_FACE = 0;
constexpr std::size_t DME_SELECTOR = 7;

// Room for rounding in another build of the maths library, not for a moved or recoloured part.
constexpr int CHANNEL_TOLERANCE = 2;

struct setting {
    std::uint32_t token;
    double value;
};

struct point {
    int x;
    int y;
};

// Sets the variables, runs a frame (the first draw resets the selectors), clicks, and runs another frame.
void drive(instance& gauge, const std::vector<setting>& settings, const std::vector<point>& clicks = {})
{
    for (const setting& s : settings)
        simulator::current().set_variable(s.token, s.value);
    gauge.frame();
    for (const point& p : clicks)
        gauge.click(p.x, p.y);
    gauge.frame();
}

picture draw(const std::string& name, const std::vector<setting>& settings, const std::vector<point>& clicks = {},
             const render_options& options = {})
{
    module m(test_support::dist_module(name));
    instance gauge(m);
    drive(gauge, settings, clicks);
    return render(gauge, options);
}

render_options only(std::vector<std::size_t> indices)
{
    render_options options;
    options.include = [indices](std::size_t index, const element&) {
        return std::find(indices.begin(), indices.end(), index) != indices.end();
    };
    return options;
}

int channel_difference(const picture& a, const picture& b, int x, int y)
{
    int worst = 0;
    for (int c = 0; c < 4; ++c)
        worst = std::max(worst, std::abs(a.at(x, y)[c] - b.at(x, y)[c]));
    return worst;
}

std::string pixel_text(const picture& p, int x, int y)
{
    const std::uint8_t* c = p.at(x, y);
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ", " +
           std::to_string(c[3]) + ")";
}

std::string failure_dir()
{
    return std::filesystem::path(GAUGE_FIXTURE_DIR).parent_path().generic_string() + "/render_failures";
}

// Each instrument's reference pictures lie in its folder's references/.
std::string reference_dir(const test_support::instrument& which)
{
    return test_support::REGISTRY_DIR + "/" + which.folder + "/references";
}

// Where two pictures differ beyond the tolerance: magenta over a faint copy of the expected picture.
picture difference_picture(const picture& expected, const picture& actual, int tolerance)
{
    picture diff{expected.width, expected.height, std::vector<std::uint8_t>(expected.rgba.size())};
    for (int y = 0; y < diff.height; ++y) {
        for (int x = 0; x < diff.width; ++x) {
            std::uint8_t* out = &diff.rgba[(static_cast<std::size_t>(y) * diff.width + x) * 4];
            const bool differs = channel_difference(expected, actual, x, y) > tolerance;
            for (int c = 0; c < 3; ++c)
                out[c] = differs ? (c == 1 ? 0 : 255) : static_cast<std::uint8_t>(expected.at(x, y)[c] / 4);
            out[3] = 255;
        }
    }
    return diff;
}

// Made afresh when GAUGE_UPDATE_REFERENCES is 1.
bool updating_references()
{
    const char* update = std::getenv("GAUGE_UPDATE_REFERENCES");
    return update != nullptr && std::string(update) == "1";
}

void expect_same_picture(const picture& expected, const std::string& name, const picture& actual, int tolerance)
{
    ASSERT_EQ(actual.width, expected.width) << name;
    ASSERT_EQ(actual.height, expected.height) << name;
    int mismatches = 0;
    std::string first;
    for (int y = 0; y < actual.height; ++y) {
        for (int x = 0; x < actual.width; ++x) {
            if (channel_difference(expected, actual, x, y) <= tolerance)
                continue;
            if (mismatches++ == 0)
                first = "at (" + std::to_string(x) + ", " + std::to_string(y) + ") expected " +
                        pixel_text(expected, x, y) + ", drew " + pixel_text(actual, x, y);
        }
    }
    if (mismatches == 0)
        return;
    std::filesystem::create_directories(host_file_path(failure_dir()));
    const std::string drawn = failure_dir() + "/" + name + ".actual.png";
    const std::string diff = failure_dir() + "/" + name + ".diff.png";
    write_png(drawn, actual);
    write_png(diff, difference_picture(expected, actual, tolerance));
    ADD_FAILURE() << name << ": " << mismatches << " pixels differ by more than " << tolerance
                  << " from the reference, first " << first << "; see " << drawn << " and " << diff;
}

// The picture against the reference file, each channel within the tolerance.
void expect_matches_picture(const std::string& reference, const std::string& name, const picture& actual,
                            int tolerance = CHANNEL_TOLERANCE)
{
    if (updating_references()) {
        std::filesystem::create_directories(std::filesystem::path(host_file_path(reference)).parent_path());
        write_png(reference, actual);
        std::printf("wrote %s\n", reference.c_str());
        return;
    }
    picture expected;
    try {
        expected = read_png(reference);
    } catch (const std::runtime_error& error) {
        FAIL() << error.what() << " (make it with GAUGE_UPDATE_REFERENCES=1)";
    }
    expect_same_picture(expected, name, actual, tolerance);
}

void expect_matches_reference(const test_support::instrument& which, const std::string& name, const picture& actual)
{
    expect_matches_picture(reference_dir(which) + "/" + name + ".png", name, actual);
}

// --- Reference pictures -----------------------------------------------------------------------------------------

// The render steps of an instrument's previews.scenario: the pictures it draws, in order.
std::vector<std::string> scenario_pictures(const test_support::instrument& which)
{
    std::vector<std::string> pictures;
    std::istringstream lines(test_support::read_text(test_support::scenario_file(which)));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string step, file;
        if (words >> step >> file && step == "render")
            pictures.push_back(std::filesystem::path(file).stem().string());
    }
    return pictures;
}

class Reference : public ::testing::TestWithParam<std::string> {};

// The scenario the previews draw, run by the same command, draws every reference picture of the instrument.
TEST_P(Reference, PreviewScenarioDrawsTheReferencePictures)
{
    const test_support::instrument& which = test_support::registered(GetParam());
    const std::vector<std::string> pictures = scenario_pictures(which);
    ASSERT_FALSE(pictures.empty()) << test_support::scenario_file(which) << " draws nothing";
    const std::string dir = test_support::test_work_dir();
    for (const std::string& name : pictures)
        std::filesystem::remove(host_file_path(dir + "/" + name + ".png"));
    const test_support::host_run run =
        test_support::run_host({"scenario", test_support::dist_module(which.name), test_support::scenario_file(which)}, dir);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const std::string& name : pictures) {
        SCOPED_TRACE(name);
        expect_matches_reference(which, name, read_png(dir + "/" + name + ".png"));
    }
}

INSTANTIATE_TEST_SUITE_P(Instruments, Reference, ::testing::ValuesIn(test_support::instrument_names()),
                         [](const auto& info) { return info.param; });

TEST(ReferencePictures, EachIsAPreviewState)
{
    std::set<std::string> drawn;
    for (const test_support::instrument& which : test_support::INSTRUMENTS)
        for (const std::string& name : scenario_pictures(which))
            EXPECT_TRUE(drawn.insert(name).second) << name << " is drawn twice";
    for (const test_support::instrument& which : test_support::INSTRUMENTS) {
        const std::string dir = host_file_path(reference_dir(which));
        if (!std::filesystem::exists(dir))
            continue;
        const std::vector<std::string> own = scenario_pictures(which);
        for (const auto& file : std::filesystem::directory_iterator(dir))
            EXPECT_NE(std::find(own.begin(), own.end(), file.path().stem().string()), own.end())
                << which.folder << "/references/" << file.path().filename().string()
                << " is drawn by no step of its previews.scenario";
    }
}

// --- Geometry ---------------------------------------------------------------------------------------------------

const std::vector<setting> DME_READINGS = {
    {POWER, 1.0}, {DME1_DISTANCE, 123.45}, {DME1_SPEED, 140.0}, {DME_TIME, 12.0},
    {DME2_DISTANCE, 5.5}, {DME2_SPEED, -1.0},
};
const std::vector<setting> DME_UNPOWERED = {
    {POWER, 0.0}, {DME1_DISTANCE, 123.45}, {DME1_SPEED, 140.0}, {DME_TIME, 12.0},
};

std::vector<setting> all_gear(double value)
{
    return {{GEAR[0], value}, {GEAR[1], value}, {GEAR[2], value}};
}

class Geometry : public ::testing::Test {
protected:
    test_support::test_simulator sim;
};

bool yellow(const std::uint8_t* c)
{
    return c[0] > 150 && c[1] > 120 && c[2] < c[0] / 2;
}

bool white(const std::uint8_t* c)
{
    return c[0] > 150 && c[1] > 150 && c[2] > 150;
}

// Alpha-weighted moments of the pixels of one colour: where they lie and which way they run.
struct blob {
    double weight = 0.0;
    double x = 0.0;
    double y = 0.0;
    double xx = 0.0;
    double yy = 0.0;
    double xy = 0.0;
    double min_along = 1e9;
    double max_along = -1e9;

    // The long axis as a direction clockwise from 12 o'clock, from 0 to 180.
    double axis_degrees() const
    {
        const double radians = 0.5 * std::atan2(2.0 * xy, xx - yy);
        return std::fmod(radians * 180.0 / std::numbers::pi + 90.0 + 360.0, 180.0);
    }
};

// Unit vector of a direction clockwise from 12 o'clock, y downward.
struct direction {
    double x;
    double y;
};

direction towards(double degrees)
{
    const double radians = degrees * std::numbers::pi / 180.0;
    return {std::sin(radians), -std::cos(radians)};
}

blob measure(const picture& p, bool (*colour)(const std::uint8_t*), direction along = {0.0, -1.0},
             point from = {0, 0})
{
    blob b;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const std::uint8_t* c = p.at(x, y);
            if (c[3] < 128 || !colour(c))
                continue;
            const double w = c[3] / 255.0;
            b.weight += w;
            b.x += w * x;
            b.y += w * y;
            const double projection = (x - from.x) * along.x + (y - from.y) * along.y;
            b.min_along = std::min(b.min_along, projection);
            b.max_along = std::max(b.max_along, projection);
        }
    }
    if (b.weight == 0.0)
        return b;
    b.x /= b.weight;
    b.y /= b.weight;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const std::uint8_t* c = p.at(x, y);
            if (c[3] < 128 || !colour(c))
                continue;
            const double w = c[3] / 255.0;
            b.xx += w * (x - b.x) * (x - b.x);
            b.yy += w * (y - b.y) * (y - b.y);
            b.xy += w * (x - b.x) * (y - b.y);
        }
    }
    return b;
}

double axis_gap(double a, double b)
{
    const double gap = std::fmod(std::abs(a - b), 180.0);
    return std::min(gap, 180.0 - gap);
}

TEST_F(Geometry, CardTurnsCounterClockwiseByTheHeadingUnderTheLubberLine)
{
    module hsi(test_support::dist_module("compasscard"));
    const bitmap& texture = *hsi.find_bitmap(0x1200);
    const bitmap& clip = *hsi.find_bitmap(0x1201);
    // Turns by whole quarters land every gauge pixel on one texture pixel: at 90, E (the texture's right side)
    // comes to the top, under the lubber line.
    for (const int heading : {0, 90, 180, 270}) {
        instance gauge(hsi);
        drive(gauge, {{HEADING, static_cast<double>(heading)}});
        const picture card = render(gauge, only({HSI_CARD}));
        const element& e = gauge[HSI_CARD];
        const int pivot_x = e.x() + peek<std::int32_t>(e.record, offsets::element::OFS_X);
        const int pivot_y = e.y() + peek<std::int32_t>(e.record, offsets::element::OFS_Y);
        int mismatches = 0;
        int letters_under_lubber_line = 0;
        for (int y = 0; y < card.height; ++y) {
            for (int x = 0; x < card.width; ++x) {
                const int dx = x - pivot_x;
                const int dy = y - pivot_y;
                // Gauge offset d shows texture offset d turned clockwise by the heading.
                const int turns = heading / 90;
                int tx = dx;
                int ty = dy;
                for (int i = 0; i < turns; ++i)
                    std::tie(tx, ty) = std::pair(-ty, tx);
                tx += texture.width / 2;
                ty += texture.height / 2;
                const bool inside = tx >= 0 && ty >= 0 && tx < texture.width && ty < texture.height;
                const std::uint32_t expected = inside && clip.pixel(x - e.x(), y - e.y()) != 0 ? texture.pixel(tx, ty) : 0;
                const std::uint8_t* drawn = card.at(x, y);
                const bool shown = drawn[3] != 0;
                bool same = shown == (expected != 0);
                if (same && shown) {
                    const int rgb[3] = {int(expected >> 16 & 0xFF), int(expected >> 8 & 0xFF), int(expected & 0xFF)};
                    for (int c = 0; c < 3; ++c)
                        same = same && std::abs(drawn[c] - rgb[c]) <= CHANNEL_TOLERANCE && drawn[3] == 255;
                }
                if (!same && mismatches++ < 5)
                    ADD_FAILURE() << "heading " << heading << ": gauge (" << x << ", " << y << ") drew "
                                  << pixel_text(card, x, y) << ", the card there holds 0x" << std::hex << expected
                                  << std::dec;
                if (shown && std::abs(dx) <= 12 && dy < -60)
                    ++letters_under_lubber_line;
            }
        }
        EXPECT_EQ(mismatches, 0) << "heading " << heading;
        EXPECT_GT(letters_under_lubber_line, 20) << "heading " << heading << ": no letter at the top of the card";
    }
}

struct course_case {
    double course;
    double heading;
};

const course_case COURSES[] = {{0.0, 0.0}, {30.0, 0.0}, {135.0, 0.0}, {250.0, 0.0}, {100.0, 40.0}, {10.0, 300.0}};

double relative(const course_case& c)
{
    return std::fmod(c.course - c.heading + 360.0, 360.0);
}

TEST_F(Geometry, CoursePointerAndDeviationBarTurnTogetherToTheCourse)
{
    constexpr double FULL_LEFT = 100.0;
    constexpr double BAR_OFFSET = 37.0;  // 100 times the bar's 0.37 pixels per unit
    for (const course_case& c : COURSES) {
        const double course = relative(c);
        for (const double deviation : {0.0, FULL_LEFT}) {
            module hsi(test_support::dist_module("compasscard"));
            instance gauge(hsi);
            drive(gauge, {{COURSE, c.course}, {HEADING, c.heading}, {DEVIATION, deviation}});
            const picture pointer = render(gauge, only({HSI_COURSE_POINTER}));
            const picture bar = render(gauge, only({HSI_DEVIATION_BAR}));
            const blob arrow = measure(pointer, yellow);
            const blob dots = measure(pointer, white);
            const blob needle = measure(bar, yellow);
            const std::string at = "course " + std::to_string(c.course) + " heading " + std::to_string(c.heading) +
                                   " deviation " + std::to_string(deviation);
            ASSERT_GT(needle.weight, 0.0) << at;
            EXPECT_LT(axis_gap(arrow.axis_degrees(), course), 1.5) << at << ": arrow runs " << arrow.axis_degrees();
            EXPECT_LT(axis_gap(needle.axis_degrees(), course), 1.5) << at << ": bar runs " << needle.axis_degrees();
            EXPECT_LT(axis_gap(dots.axis_degrees(), course + 90.0), 1.5) << at << ": dots run " << dots.axis_degrees();
            // The bar moves along the dot scale, to the left of the course for a positive deviation.
            const direction ahead = towards(course);
            const direction left = towards(course - 90.0);
            const double off_x = needle.x - dots.x;
            const double off_y = needle.y - dots.y;
            EXPECT_NEAR(off_x * ahead.x + off_y * ahead.y, 0.0, 1.5) << at << ": bar off the dot scale";
            EXPECT_NEAR(off_x * left.x + off_y * left.y, deviation == 0.0 ? 0.0 : BAR_OFFSET, 1.5) << at;
        }
    }
}

TEST_F(Geometry, ToTrianglePointsAtTheArrowHeadAndFromTriangleAtItsTail)
{
    struct triangle_case {
        const char* name;
        double to_from;
        std::size_t element;
        double sense;  // +1 toward the arrow's head, -1 toward its tail
    };
    const triangle_case triangles[] = {{"TO", 1.0, HSI_TO_ARROW, 1.0}, {"FROM", -1.0, HSI_FROM_ARROW, -1.0}};
    for (const triangle_case& t : triangles) {
        for (const course_case& c : COURSES) {
            module hsi(test_support::dist_module("compasscard"));
            instance gauge(hsi);
            drive(gauge, {{COURSE, c.course}, {HEADING, c.heading}, {TO_FROM, t.to_from}});
            const element& pointer = gauge[HSI_COURSE_POINTER];
            const point pivot = {pointer.x(), pointer.y()};
            const direction ahead = towards(relative(c));
            const std::string at = std::string(t.name) + " course " + std::to_string(c.course) + " heading " +
                                   std::to_string(c.heading);

            // The arrow's head is its wide end; it lies ahead, toward the course.
            const picture arrow_picture = render(gauge, only({HSI_COURSE_POINTER}));
            const blob arrow = measure(arrow_picture, yellow, ahead, pivot);
            const direction across = {-ahead.y, ahead.x};
            auto width_near = [&](double end) {
                double low = 1e9;
                double high = -1e9;
                for (int y = 0; y < arrow_picture.height; ++y) {
                    for (int x = 0; x < arrow_picture.width; ++x) {
                        const std::uint8_t* px = arrow_picture.at(x, y);
                        if (px[3] < 128 || !yellow(px))
                            continue;
                        const double along = (x - pivot.x) * ahead.x + (y - pivot.y) * ahead.y;
                        if (std::abs(along - end) > 20.0)
                            continue;
                        const double side = (x - pivot.x) * across.x + (y - pivot.y) * across.y;
                        low = std::min(low, side);
                        high = std::max(high, side);
                    }
                }
                return high - low;
            };
            EXPECT_GT(width_near(arrow.max_along), width_near(arrow.min_along) + 4.0) << at << ": head not ahead";

            const picture triangle_picture = render(gauge, only({t.element}));
            const blob triangle = measure(triangle_picture, white, ahead, pivot);
            ASSERT_GT(triangle.weight, 0.0) << at;
            const double centre = (triangle.x - pivot.x) * ahead.x + (triangle.y - pivot.y) * ahead.y;
            // A triangle's centroid lies a third of the way from its base to its tip.
            const double to_tip = t.sense > 0 ? triangle.max_along - centre : centre - triangle.min_along;
            const double to_base = t.sense > 0 ? centre - triangle.min_along : triangle.max_along - centre;
            EXPECT_GT(centre * t.sense, 10.0) << at << ": triangle on the wrong side of the pivot";
            EXPECT_GT(to_tip, to_base + 2.0) << at << ": triangle points the wrong way";
        }
    }
}

TEST_F(Geometry, NeedleValuesBeyondTheTableHoldAtItsEnds)
{
    // The course pointer's table runs from 0 to 359: relative angles of -0.5 and 359.5 hold at its ends.
    const course_case pairs[][2] = {{{0.0, 0.5}, {0.0, 0.0}}, {{359.5, 0.0}, {359.0, 0.0}}};
    for (const auto& pair : pairs) {
        std::vector<picture> pictures;
        for (const course_case& c : pair) {
            module hsi(test_support::dist_module("compasscard"));
            instance gauge(hsi);
            drive(gauge, {{COURSE, c.course}, {HEADING, c.heading}});
            pictures.push_back(render(gauge, only({HSI_COURSE_POINTER})));
        }
        EXPECT_EQ(pictures[0].rgba, pictures[1].rgba)
            << "course " << pair[0].course << " heading " << pair[0].heading << " against course " << pair[1].course
            << " heading " << pair[1].heading;
    }
}

TEST_F(Geometry, GearLampFramesCoverTheFaceWindows)
{
    struct window {
        int left, top, right, bottom;  // inclusive
    };
    const window windows[3] = {{25, 3, 64, 22}, {3, 25, 41, 45}, {45, 26, 84, 45}};
    const struct {
        double value;
        int frame;
    } states[] = {{GEAR_UP, 0}, {GEAR_IN_TRANSIT, 1}, {GEAR_DOWN, 2}};
    for (const auto& state : states) {
        module gear(test_support::dist_module("wheelstatus"));
        instance gauge(gear);
        drive(gauge, all_gear(state.value));
        const picture drawn = render(gauge);
        const bitmap& lamp = *gear.find_bitmap(0x1100 + state.frame);
        for (int light = 0; light < 3; ++light) {
            const element& icon = gauge[1 + light];
            const window& w = windows[light];
            int wrong = 0;
            for (int y = w.top; y <= w.bottom; ++y) {
                for (int x = w.left; x <= w.right; ++x) {
                    const int u = x - icon.x();
                    const int v = y - icon.y();
                    const bool on_lamp = u >= 0 && v >= 0 && u < lamp.width && v < lamp.height && lamp.pixel(u, v) != 0;
                    const std::uint32_t p = on_lamp ? lamp.pixel(u, v) : 0;
                    const std::uint8_t* c = drawn.at(x, y);
                    const bool same = on_lamp && c[3] == 255 && std::abs(c[0] - int(p >> 16 & 0xFF)) <= 1 &&
                                      std::abs(c[1] - int(p >> 8 & 0xFF)) <= 1 && std::abs(c[2] - int(p & 0xFF)) <= 1;
                    if (!same && wrong++ == 0)
                        ADD_FAILURE() << "light " << light << " frame " << state.frame << ": window pixel (" << x
                                      << ", " << y << ") shows " << pixel_text(drawn, x, y) << ", not its lamp";
                }
            }
            EXPECT_EQ(wrong, 0) << "light " << light << " frame " << state.frame;
        }
    }
}

TEST_F(Geometry, NightDimsEverythingButTheLitReadouts)
{
    render_options night;
    night.night = true;
    render_options bright;
    bright.include = [](std::size_t, const element& e) { return (e.image_flags() & IMAGE_USE_BRIGHT) != 0; };
    const picture day = draw("rangereadout", DME_READINGS);
    const picture dark = draw("rangereadout", DME_READINGS, {}, night);
    const picture lit = draw("rangereadout", DME_READINGS, {}, bright);
    {
        // One instance drawn by day, by night, in part and by day again, at its size and larger: what the renderer
        // keeps of one drawing is not taken for another's.
        module m(test_support::dist_module("rangereadout"));
        instance gauge(m);
        drive(gauge, DME_READINGS);
        picture large_day;
        render_at_size(large_day, gauge, day.width * 2, day.height * 2);
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(render(gauge).rgba, day.rgba) << "pass " << pass;
            EXPECT_EQ(render(gauge, night).rgba, dark.rgba) << "pass " << pass;
            EXPECT_EQ(render(gauge, bright).rgba, lit.rgba) << "pass " << pass;
            picture large;
            render_at_size(large, gauge, day.width * 2, day.height * 2, night);
            EXPECT_NE(large.rgba, large_day.rgba) << "pass " << pass;
            render_at_size(large, gauge, day.width * 2, day.height * 2);
            EXPECT_EQ(large.rgba, large_day.rgba) << "pass " << pass;
        }
    }
    int lit_pixels = 0;
    for (int y = 0; y < day.height; ++y) {
        for (int x = 0; x < day.width; ++x) {
            // Edges of the characters mix lit and dimmed layers; the test looks at pixels wholly of one kind.
            const int coverage = lit.at(x, y)[3];
            if (coverage != 0 && coverage != 255)
                continue;
            lit_pixels += coverage == 255;
            for (int c = 0; c < 3; ++c) {
                const double expected = coverage == 255 ? day.at(x, y)[c] : day.at(x, y)[c] * NIGHT_DIMMING;
                ASSERT_NEAR(dark.at(x, y)[c], expected, coverage == 255 ? 0.0 : 1.0)
                    << "(" << x << ", " << y << ") channel " << c << (coverage == 255 ? " of a lit readout" : "");
            }
            ASSERT_EQ(dark.at(x, y)[3], day.at(x, y)[3]) << "(" << x << ", " << y << ")";
        }
    }
    EXPECT_GT(lit_pixels, 100);
}

// A string's wholly covered pixels are its record's colour exactly, each channel in its place, and it puts no other
// colour anywhere: the module's own colour, and one a callback could write, of odd and unlike channels.
TEST_F(Geometry, StringsAreDrawnInTheirRecordsColour)
{
    module m(test_support::dist_module("rangereadout"));
    instance gauge(m);
    drive(gauge, DME_READINGS);
    int strings = 0;
    for (std::size_t i = 0; i < gauge.elements().size(); ++i) {
        const element& e = gauge[i];
        if (e.type != ELEMENT_TYPE_STRING || e.hidden())
            continue;
        ++strings;
        const std::uint32_t own = peek<std::uint32_t>(e.record, offsets::string::TEXT_COLOR);
        for (const std::uint32_t colorref : {own, 0x00A15B3Du}) {
            poke<std::uint32_t>(e.record, offsets::string::TEXT_COLOR, colorref);
            const int rgb[3] = {int(colorref & 0xFF), int(colorref >> 8 & 0xFF), int(colorref >> 16 & 0xFF)};
            const picture text = render(gauge, only({i}));
            int covered = 0;
            int wrong = 0;
            for (int y = 0; y < text.height; ++y)
                for (int x = 0; x < text.width; ++x) {
                    const std::uint8_t* c = text.at(x, y);
                    if (c[3] == 0)
                        continue;
                    covered += c[3] == 255;
                    // Partly covered, the straight colour is as near as an 8-bit premultiplied channel comes: half a
                    // step of it, made straight, and one more for the rounding.
                    const int slack = c[3] == 255 ? 0 : 1 + 128 / c[3];
                    bool same = true;
                    for (int k = 0; k < 3; ++k)
                        same = same && std::abs(c[k] - rgb[k]) <= slack;
                    if (!same && wrong++ == 0)
                        ADD_FAILURE() << "string " << i << " at (" << x << ", " << y << ") drew " << pixel_text(text, x, y)
                                      << ", its colour is (" << rgb[0] << ", " << rgb[1] << ", " << rgb[2] << ")";
                }
            EXPECT_EQ(wrong, 0) << "string " << i << " colour 0x" << std::hex << colorref;
            EXPECT_GT(covered, 10) << "string " << i;
        }
        poke<std::uint32_t>(e.record, offsets::string::TEXT_COLOR, own);
    }
    EXPECT_GT(strings, 2);
}

// A string face that is not a TrueType face, or not there, is refused naming the file, before anything is drawn.
TEST_F(Geometry, AStringFaceThatCannotBeReadIsRefusedNamingIt)
{
    module m(test_support::dist_module("rangereadout"));
    instance gauge(m);
    drive(gauge, DME_READINGS);
    const std::string not_a_face = std::string(GAUGE_SOURCE_DIR) + "/tests/fixtures/raster/sheet.png";
    const std::string missing = test_support::test_work_dir() + "/missing.ttf";
    for (const auto& [face, message] : {std::pair{not_a_face, "not a TrueType face: " + not_a_face},
                                        std::pair{missing, "cannot read " + missing}}) {
        render_options options;
        options.string_face = face;
        try {
            render(gauge, options);
            ADD_FAILURE() << face << " was taken for a face";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

TEST_F(Geometry, HiddenElementsAreNotDrawn)
{
    // Unpowered, the readouts and the legend are hidden: what shows is the face and the selector alone.
    EXPECT_EQ(draw("rangereadout", DME_UNPOWERED).rgba, draw("rangereadout", {}, {}, only({DME_FACE, DME_SELECTOR})).rgba);
    const picture hidden_to = draw("compasscard", {{TO_FROM, 0.0}}, {}, only({HSI_TO_ARROW, HSI_FROM_ARROW}));
    EXPECT_TRUE(std::all_of(hidden_to.rgba.begin(), hidden_to.rgba.end(), [](std::uint8_t v) { return v == 0; }));
}

// --- Drawn at a larger size -------------------------------------------------------------------------------------

// The picture made `across` times narrower and `down` times lower by averaging each block, by coverage.
picture shrunk(const picture& large, int across, int down)
{
    picture small{large.width / across, large.height / down, {}};
    small.rgba.resize(static_cast<std::size_t>(small.width) * small.height * 4);
    for (int y = 0; y < small.height; ++y)
        for (int x = 0; x < small.width; ++x) {
            double sum[4] = {};
            for (int v = 0; v < down; ++v)
                for (int u = 0; u < across; ++u) {
                    const std::uint8_t* c = large.at(x * across + u, y * down + v);
                    for (int k = 0; k < 3; ++k)
                        sum[k] += c[k] * c[3] / 255.0;
                    sum[3] += c[3];
                }
            std::uint8_t* out = &small.rgba[(static_cast<std::size_t>(y) * small.width + x) * 4];
            for (int k = 0; k < 3; ++k)
                out[k] = static_cast<std::uint8_t>(sum[3] > 0 ? std::lround(std::min(255.0, sum[k] * 255.0 / sum[3])) : 0);
            out[3] = static_cast<std::uint8_t>(std::lround(sum[3] / (across * down)));
        }
    return small;
}

// The mean difference of two pictures of one size, over every channel, colour weighted by coverage.
double mean_difference(const picture& a, const picture& b)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
        for (int k = 0; k < 3; ++k)
            sum += std::abs(a.rgba[i + k] * a.rgba[i + 3] - b.rgba[i + k] * b.rgba[i + 3]) / 255.0;
        sum += std::abs(a.rgba[i + 3] - b.rgba[i + 3]);
    }
    return sum / static_cast<double>(a.rgba.size());
}

struct sized_case {
    const char* gauge;
    std::vector<setting> settings;
    std::vector<point> clicks;
    // The mean difference its edges leave, with room to spare, but less than a part moved by a third of a pixel:
    // drawn three times larger, and twice as high or as wide alone (0: not measured, its text keeps its proportions).
    double limit;
    double stretched_limit;
};

const sized_case SIZED_CASES[] = {
    {"compasscard", {{HEADING, 33.0}, {COURSE, 75.0}, {DEVIATION, -60.0}, {TO_FROM, 1.0}, {tokens::HSI_POWER, 1.0},
                     {tokens::HSI_GS_GATE, 1.0}, {tokens::HSI_NAV_GATE, 1.0}, {tokens::HSI_GLIDESLOPE, 40.0}}, {}, 1.2, 0.8},
    {"rangereadout", DME_READINGS, {}, 1.5, 0.0},
    {"wheelstatus", {{GEAR[0], GEAR_DOWN}, {GEAR[1], GEAR_IN_TRANSIT}, {GEAR[2], GEAR_UP}}, {}, 1.75, 1.5},
    {"tankvalve", {}, {{12, 20}}, 4.0, 2.5},
};

// Drawn at three times its size in one pass, or stretched one way only, every part of each instrument lies where its
// own picture has it: the picture averaged back down is its own picture but for the edges that sampling at the
// larger size softens. At its own size the drawing is the same, byte for byte; at two and a half times, it is its
// reference picture.
TEST_F(Geometry, DrawnAtALargerSizeEachPartLiesWhereItsOwnPictureHasIt)
{
    for (const sized_case& c : SIZED_CASES) {
        module m(test_support::dist_module(c.gauge));
        instance gauge(m);
        drive(gauge, c.settings, c.clicks);
        const picture own = render(gauge);
        picture drawn;
        render_at_size(drawn, gauge, own.width, own.height);
        EXPECT_EQ(drawn.rgba, own.rgba) << c.gauge << " at its own size";
        // Three times both ways, and twice as high or as wide alone.
        for (const auto& [across, down, limit] : {std::tuple{3, 3, c.limit}, std::tuple{1, 2, c.stretched_limit},
                                                    std::tuple{2, 1, c.stretched_limit}}) {
            if (limit == 0.0)
                continue;
            render_at_size(drawn, gauge, own.width * across, own.height * down);
            ASSERT_EQ(std::pair(drawn.width, drawn.height), std::pair(own.width * across, own.height * down));
            const double difference = mean_difference(shrunk(drawn, across, down), own);
            EXPECT_LT(difference, limit) << c.gauge << " at " << across << " x " << down << ", averaged back down";
        }
        // As a window two and a half times its size shows it, every bitmap sampled between its pixels.
        render_at_size(drawn, gauge, own.width * 5 / 2, own.height * 5 / 2);
        expect_matches_picture(std::string(GAUGE_SOURCE_DIR) + "/tests/fixtures/larger/" + c.gauge + ".png",
                               std::string(c.gauge) + "_larger", drawn);
    }
}

// A size from one pixel up to the maximum either way is drawn at; none, less or more is refused.
TEST_F(Geometry, DrawnAtEverySizeFromOnePixelToTheMaximum)
{
    module m(test_support::dist_module("wheelstatus"));
    instance gauge(m);
    drive(gauge, all_gear(GEAR_DOWN));
    const struct {
        int width;
        int height;
        bool drawn;
    } sizes[] = {
        {1, 1, true},  {RENDER_MAX_SIZE, 1, true},  {1, RENDER_MAX_SIZE, true},
        {0, 5, false}, {5, 0, false}, {-1, 5, false}, {5, -1, false},
        {RENDER_MAX_SIZE + 1, 1, false}, {1, RENDER_MAX_SIZE + 1, false},
    };
    for (const auto& size : sizes) {
        const std::string at = std::to_string(size.width) + " x " + std::to_string(size.height);
        picture drawn;
        if (!size.drawn) {
            EXPECT_THROW(render_at_size(drawn, gauge, size.width, size.height), std::invalid_argument) << at;
            continue;
        }
        EXPECT_NO_THROW(render_at_size(drawn, gauge, size.width, size.height)) << at;
        EXPECT_EQ(std::pair(drawn.width, drawn.height), std::pair(size.width, size.height)) << at;
    }
}

// A part of a picture is held within it: a box reaching past an edge is cut there, one wholly outside or of no size
// is empty.
TEST(Pictures, ACropIsHeldWithinThePicture)
{
    picture whole{4, 3, {}};
    for (int i = 0; i < 4 * 3; ++i)
        whole.rgba.insert(whole.rgba.end(), {static_cast<std::uint8_t>(i), 0, 0, 255});
    const struct {
        int x, y, width, height;
        int left, top, right, bottom;  // what it holds of the picture, right and bottom exclusive
    } boxes[] = {
        {1, 1, 2, 1,    1, 1, 3, 2},
        {0, 0, 4, 3,    0, 0, 4, 3},
        {-2, -1, 4, 3,  0, 0, 2, 2},
        {2, 1, 9, 9,    2, 1, 4, 3},
        {4, 0, 1, 1,    4, 0, 4, 1},
        {0, 3, 1, 1,    0, 3, 1, 3},
        {1, 1, -1, 2,   1, 1, 1, 3},
        {1, 1, 2, -1,   1, 1, 3, 1},
        {-5, -5, 2, 2,  0, 0, 0, 0},
    };
    for (const auto& b : boxes) {
        const picture part = crop(whole, b.x, b.y, b.width, b.height);
        const std::string at = std::to_string(b.x) + ", " + std::to_string(b.y) + ", " + std::to_string(b.width) +
                               " x " + std::to_string(b.height);
        ASSERT_EQ(std::pair(part.width, part.height), std::pair(b.right - b.left, b.bottom - b.top)) << at;
        ASSERT_EQ(part.rgba.size(), static_cast<std::size_t>(part.width) * part.height * 4) << at;
        for (int y = 0; y < part.height; ++y)
            for (int x = 0; x < part.width; ++x)
                EXPECT_EQ(part.at(x, y)[0], whole.at(b.left + x, b.top + y)[0]) << at << " at (" << x << ", " << y << ")";
    }
}

// --- The raster, on a small fixture bitmap ----------------------------------------------------------------------

// What the sampler has to get right in one bitmap: pure black (transparent when keyed) at the corners, along an
// edge and in a hole, a near-black that shows, a lone pixel at each place of a run of four, and every pixel a colour
// of its own, so that a turn, a flip or a shift by one pixel shows. Seven wide: the copying path's rows go four pixels
// at a time and three alone.
constexpr int TILE_WIDTH = 7;
constexpr int TILE_HEIGHT = 6;
constexpr std::uint32_t TILE[TILE_HEIGHT][TILE_WIDTH] = {
    {0x000000, 0x000000, 0x000000, 0xD03020, 0xC04030, 0xB05040, 0x000000},
    {0x000000, 0x20E010, 0x000000, 0x000000, 0x50B040, 0x60A050, 0x709060},
    {0x1020E0, 0x000000, 0x000000, 0x000000, 0x5060A0, 0x607090, 0x708080},
    {0x000000, 0x000000, 0xE0E0E0, 0x000000, 0x010101, 0xA0A0A0, 0x909090},
    {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808000},
    {0x000000, 0x101010, 0x202020, 0x303030, 0x404040, 0x505050, 0x000000},
};
// A clip picture of stripes: the sprite shows through its columns 1, 2, 4 and 5 of every row but the third.
constexpr int CLIP_WIDTH = 6;
constexpr int CLIP_HEIGHT = 5;
constexpr std::uint32_t CLIP[CLIP_HEIGHT][CLIP_WIDTH] = {
    {0, 1, 1, 0, 1, 1},
    {0, 1, 1, 0, 1, 1},
    {0, 0, 0, 0, 0, 0},
    {0, 1, 1, 0, 1, 1},
    {0, 1, 1, 0, 1, 1},
};

template <int W, int H>
bitmap fixture_bitmap(const std::uint32_t (&rows)[H][W])
{
    bitmap b;
    b.id = 0x100;
    b.width = W;
    b.height = H;
    b.depth = 24;
    for (const auto& row : rows)
        b.pixels.insert(b.pixels.end(), std::begin(row), std::end(row));
    return b;
}

struct raster_case {
    const char* name;
    int width;  // the gauge, in gauge pixels
    int height;
    double scale_x;  // canvas pixels per gauge pixel
    double scale_y;
    placement at;
    bool keyed;
    bool night;
    bool clipped;  // through the clip picture at gauge (2, 1)
    bool eight_wide = false;  // the tile with an eighth column (eight_wide_tile)
};

// One draw each, in this order on the same bitmap, so that a copy kept for one scale, phase, tint or key is not taken
// for another's (at 2x and 4x a whole pixel falls at the same phase). The ones at a whole pixel and unturned take the copying paths, the others the sampler.
const raster_case RASTER_CASES[] = {
    //                              gauge    scale      gauge x  y    bitmap x  y   clockwise  keyed  night  clipped
    {"copied",                      12, 10,  1.0, 1.0, {3.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied unkeyed",              12, 10,  1.0, 1.0, {3.0,     2.0, 0.0,      0.0},         false, false, false},
    {"copied at night",             12, 10,  1.0, 1.0, {3.0,     2.0, 0.0,      0.0},         true,  true,  false},
    {"copied across the top left",  12, 10,  1.0, 1.0, {-2.0,    -3.0, 0.0,     0.0},         true,  false, false},
    {"copied across the bottom right", 12, 10, 1.0, 1.0, {8.0,   7.0, 0.0,      0.0},         true,  false, false},
    {"copied through a clip",       12, 10,  1.0, 1.0, {2.0,     1.0, 0.0,      0.0},         true,  false, true},
    {"a full turn is unturned",     12, 10,  1.0, 1.0, {3.0,     2.0, 0.0,      0.0, 360.0},  true,  false, false},
    {"shifted a quarter and a half", 12, 10, 1.0, 1.0, {3.25,    2.5, 0.0,      0.0},         true,  false, false},
    {"shifted unkeyed",             12, 10,  1.0, 1.0, {3.75,    2.25, 0.0,     0.0},         false, false, false},
    {"shifted at night",            12, 10,  1.0, 1.0, {3.25,    2.5, 0.0,      0.0},         true,  true,  false},
    {"shifted past the top left",   12, 10,  1.0, 1.0, {-1.5,    -2.25, 0.0,    0.0},         true,  false, false},
    {"turned a quarter",            12, 10,  1.0, 1.0, {6.0,     5.0, 3.0,      2.0, 90.0},   true,  false, false},
    {"turned back a quarter",       12, 10,  1.0, 1.0, {6.0,     5.0, 3.0,      2.0, -90.0},  true,  false, false},
    {"turned 30 degrees",           12, 10,  1.0, 1.0, {6.0,     5.0, 3.0,      2.5, 30.0},   true,  false, false},
    {"turned 30 degrees unkeyed",   12, 10,  1.0, 1.0, {6.0,     5.0, 3.0,      2.5, 30.0},   false, false, false},
    {"turned 200 degrees at night", 12, 10,  1.0, 1.0, {6.0,     5.0, 3.5,      2.5, 200.0},  true,  true,  false},
    {"turned through a clip",       12, 10,  1.0, 1.0, {5.0,     3.0, 3.0,      2.5, -20.0},  true,  false, true},
    {"turned past the edges",       12, 10,  1.0, 1.0, {0.5,     9.0, 3.0,      2.0, 45.0},   true,  false, false},
    {"copied at 3x",                12, 10,  3.0, 3.0, {3.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied at 3x unkeyed",        12, 10,  3.0, 3.0, {3.0,     2.0, 0.0,      0.0},         false, false, false},
    {"copied at 3x at night",       12, 10,  3.0, 3.0, {3.0,     2.0, 0.0,      0.0},         true,  true,  false},
    {"copied at 3x again",          12, 10,  3.0, 3.0, {3.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied at 2.5x",              12, 10,  2.5, 2.5, {3.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied at 2.5x one across",   12, 10,  2.5, 2.5, {4.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied at 2.5x one down",     12, 10,  2.5, 2.5, {3.0,     3.0, 0.0,      0.0},         true,  false, false},
    {"copied at 3x by 2x",          12, 10,  3.0, 2.0, {3.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied at 3x by 4x",          12, 10,  3.0, 4.0, {3.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied at 2x by 3x",          12, 10,  2.0, 3.0, {3.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied at 4x by 3x",          12, 10,  4.0, 3.0, {3.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied at 1.7x by 1.3x",      12, 10,  1.7, 1.3, {3.0,     2.0, 0.0,      0.0},         true,  false, false},
    {"copied at 2.3x at night",     12, 10,  2.3, 2.3, {5.0,     3.0, 0.0,      0.0},         true,  true,  false},
    {"copied at 3x over nothing",   12, 10,  3.0, 3.0, {-1.0,    4.0, 0.0,      0.0},         true,  false, false},
    {"copied at 3x across the top left", 12, 10, 3.0, 3.0, {-2.0, -3.0, 0.0,    0.0},         true,  false, false},
    {"copied at 3x across the bottom right", 12, 10, 3.0, 3.0, {8.0, 7.0, 0.0,  0.0},         true,  false, false},
    {"copied at 3x through a clip", 12, 10,  3.0, 3.0, {2.0,     1.0, 0.0,      0.0},         true,  false, true},
    {"turned 30 degrees at 3x",     12, 10,  3.0, 3.0, {6.0,     5.0, 3.0,      2.5, 30.0},   true,  false, false},
    {"turned through a clip at 2.5x", 12, 10, 2.5, 2.5, {5.0,    3.0, 3.0,      2.5, -20.0},  true,  false, true},
    {"turned 30 degrees eight wide", 12, 10, 1.0, 1.0, {6.0,     5.0, 3.5,      2.5, 30.0},   true,  false, false, true},
    {"turned 30 degrees eight wide unkeyed", 12, 10, 1.0, 1.0, {6.0, 5.0, 3.5,  2.5, 30.0},   false, false, false, true},
};

// The tile with an eighth column of colours of its own, one a row: eight pixels fill the opacity map's blocks
// exactly, so the bitmap's last column lies in the map's last column, which a turn must still reach.
bitmap eight_wide_tile(const bitmap& tile)
{
    bitmap wide;
    wide.id = tile.id + 1;
    wide.width = tile.width + 1;
    wide.height = tile.height;
    wide.depth = tile.depth;
    for (int y = 0; y < tile.height; ++y) {
        const auto row = tile.pixels.begin() + static_cast<std::ptrdiff_t>(y) * tile.width;
        wide.pixels.insert(wide.pixels.end(), row, row + tile.width);
        wide.pixels.push_back(0x20C000u + 0x28u * static_cast<std::uint32_t>(y));
    }
    return wide;
}

// A canvas as a gauge's bottom layers leave it: the left half empty, the right a half-covering blue over its top
// rows and an opaque grey below, so that edges compose over nothing, over translucency and over opacity.
void lay_backdrop(canvas& target)
{
    const fixed_colour blue{0, 0, 100 * ONE, ONE / 2};
    const fixed_colour grey{60 * ONE, 60 * ONE, 60 * ONE, ONE};
    for (int y = 0; y < target.height; ++y)
        for (int x = target.width / 2; x < target.width; ++x)
            blend(target, target.at(x, y), y < target.height / 2 ? blue : grey);
}

// The case drawn as the renderer draws a layer: premultiplied onto the backdrop, then made straight where it may
// be translucent.
picture draw_case(const raster_case& c, const bitmap& tile, const bitmap& clip)
{
    picture drawn{static_cast<int>(c.width * c.scale_x), static_cast<int>(c.height * c.scale_y), {}};
    drawn.rgba.assign(static_cast<std::size_t>(drawn.width) * drawn.height * 4, 0);
    canvas target{drawn.width, drawn.height, drawn.rgba.data(), c.scale_x, c.scale_y};
    lay_backdrop(target);
    const render_options options;
    const double tint = c.night ? NIGHT_DIMMING : 1.0;
    const layer into{target, tint, rounded(tint * ONE), c.keyed, options};
    draw_bitmap(into, tile, c.at, c.clipped ? clip_picture{&clip, 2, 1} : clip_picture{});
    if (target.translucent_top < target.translucent_bottom)
        unpremultiply(drawn, target.translucent_top, target.translucent_bottom);
    return drawn;
}

// Every case side by side, a column of magenta between, in one picture to look at.
picture raster_sheet(const std::vector<picture>& cells)
{
    picture sheet{0, 0, {}};
    for (const picture& cell : cells) {
        sheet.width += cell.width + 1;
        sheet.height = std::max(sheet.height, cell.height);
    }
    sheet.rgba.assign(static_cast<std::size_t>(sheet.width) * sheet.height * 4, 0);
    int left = 0;
    for (const picture& cell : cells) {
        for (int y = 0; y < sheet.height; ++y) {
            if (y < cell.height)
                std::copy_n(cell.at(0, y), cell.width * 4, &sheet.rgba[(static_cast<std::size_t>(y) * sheet.width + left) * 4]);
            const std::uint8_t magenta[4] = {255, 0, 255, 255};
            std::copy_n(magenta, 4, &sheet.rgba[(static_cast<std::size_t>(y) * sheet.width + left + cell.width) * 4]);
        }
        left += cell.width + 1;
    }
    return sheet;
}

// Composing a premultiplied colour over a canvas pixel and making the canvas straight, each rounded to the
// nearest: truncating instead darkens every edge by up to one step.
TEST(Raster, ComposingAndMakingStraightRoundToTheNearest)
{
    const struct {
        std::uint8_t below[4];  // premultiplied
        fixed_colour over;
        std::uint8_t composed[4];
        bool translucent;
    } blends[] = {
        // a third of red over opaque (200, 100, 50): 85 + 200 * 2/3 = 218.3, 66.7, 33.3
        {{200, 100, 50, 255}, {255 * (ONE / 3), 0, 0, ONE / 3},       {218, 67, 33, 255},  false},
        // half of (100, 0, 3) over nothing: the blue's 1.5 and the coverage's 127.5 round up
        {{0, 0, 0, 0},        {100 * ONE / 2, 0, 3 * ONE / 2, ONE / 2}, {50, 0, 2, 128},    true},
        // a tenth of white over half-covering grey (40, 40, 40, 128): 61.498 down, the coverage 140.7 up
        {{40, 40, 40, 128},   {255 * (ONE / 10), 255 * (ONE / 10), 255 * (ONE / 10), ONE / 10}, {61, 61, 61, 141}, true},
        // opaque covers whatever lies below
        {{9, 9, 9, 100},      {10 * ONE, 20 * ONE, 30 * ONE, ONE},     {10, 20, 30, 255},   false},
    };
    for (const auto& b : blends) {
        std::uint8_t rgba[3 * 4] = {};
        canvas target{1, 3, rgba};
        std::copy_n(b.below, 4, target.at(0, 1));
        blend(target, target.at(0, 1), b.over);
        EXPECT_EQ(std::vector<std::uint8_t>(target.at(0, 1), target.at(0, 1) + 4),
                  std::vector<std::uint8_t>(std::begin(b.composed), std::end(b.composed)))
            << "over (" << int(b.below[0]) << ", " << int(b.below[1]) << ", " << int(b.below[2]) << ", " << int(b.below[3]) << ")";
        // Only a row left translucent needs making straight at the end.
        EXPECT_EQ(target.translucent_top < target.translucent_bottom, b.translucent);
        if (b.translucent) {
            EXPECT_EQ(std::pair(target.translucent_top, target.translucent_bottom), std::pair(1, 2));
        }
    }

    const struct {
        std::uint8_t premultiplied[4];
        std::uint8_t straight[4];
    } straights[] = {
        {{64, 32, 1, 128},    {128, 64, 2, 128}},   // 127.5 up, 63.75 up, 1.99 up
        {{50, 49, 26, 100},   {128, 125, 66, 100}}, // 127.5, 124.95, 66.3
        {{200, 90, 0, 100},   {255, 230, 0, 100}},  // more than its coverage: held at 255
        {{10, 20, 30, 0},     {10, 20, 30, 0}},     // empty: left as it is
        {{10, 20, 30, 255},   {10, 20, 30, 255}},   // opaque: already straight
    };
    for (const auto& s : straights) {
        // Rows 0 and 2 lie outside the rows made straight.
        picture p{1, 3, {}};
        for (int row = 0; row < 3; ++row)
            p.rgba.insert(p.rgba.end(), std::begin(s.premultiplied), std::end(s.premultiplied));
        unpremultiply(p, 1, 2);
        const std::vector<std::uint8_t> premultiplied(std::begin(s.premultiplied), std::end(s.premultiplied));
        EXPECT_EQ(std::vector<std::uint8_t>(p.at(0, 1), p.at(0, 1) + 4), std::vector<std::uint8_t>(std::begin(s.straight), std::end(s.straight)))
            << "(" << int(s.premultiplied[0]) << ", " << int(s.premultiplied[1]) << ", " << int(s.premultiplied[2]) << ", " << int(s.premultiplied[3]) << ")";
        EXPECT_EQ(std::vector<std::uint8_t>(p.at(0, 0), p.at(0, 0) + 4), premultiplied);
        EXPECT_EQ(std::vector<std::uint8_t>(p.at(0, 2), p.at(0, 2) + 4), premultiplied);
    }
}

// The fixture drawn by every path of the raster against a reference picture, byte for byte: the sampler works in
// fixed point, so each byte is the rule's own result (the bilinear weights at 1/256 pixel, premultiplied
// composing rounded to the nearest, the straight colour rounded back), and a slip of one shows.
TEST(Raster, EachPathDrawsTheFixtureAsItsReference)
{
    const bitmap tile = fixture_bitmap(TILE);
    const bitmap wide = eight_wide_tile(tile);
    const bitmap clip = fixture_bitmap(CLIP);
    std::vector<picture> cells;
    for (const raster_case& c : RASTER_CASES)
        cells.push_back(draw_case(c, c.eight_wide ? wide : tile, clip));
    const std::string reference = std::string(GAUGE_SOURCE_DIR) + "/tests/fixtures/raster/sheet.png";
    if (updating_references()) {
        expect_matches_picture(reference, "raster sheet", raster_sheet(cells), 0);
        return;
    }
    const picture sheet = read_png(reference);
    int left = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        expect_same_picture(crop(sheet, left, 0, cells[i].width, cells[i].height), RASTER_CASES[i].name, cells[i], 0);
        left += cells[i].width + 1;
    }
}

// --- The workbench's PNG files ----------------------------------------------------------------------------------

// A chunk's CRC (of its type and data) as the format defines it, bit by bit; the image reader here skips it, a
// browser's does not.
std::uint32_t png_crc(std::string_view bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= static_cast<std::uint8_t>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t big_endian_word(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// Pictures of odd widths, one pixel wide among them, every channel of every pixel different from its neighbours'.
TEST(WorkbenchPng, ReadsBackAsDrawnAndEachChunkHasItsChecksum)
{
    for (const auto& [width, height] : {std::pair{7, 5}, std::pair{1, 3}, std::pair{300, 2}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        picture drawn{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
        for (std::size_t i = 0; i < drawn.rgba.size(); ++i)
            drawn.rgba[i] = static_cast<std::uint8_t>(i * 37 + i / 5 + 11);
        const std::string png = encode_png(drawn);
        ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        std::vector<std::string> chunks;
        std::string image_data;
        for (std::size_t at = 8; at + 12 <= png.size();) {
            const std::uint32_t length = big_endian_word(png, at);
            ASSERT_LE(at + 12 + length, png.size());
            const std::string_view chunk = std::string_view(png).substr(at + 4, 4 + length);
            EXPECT_EQ(big_endian_word(png, at + 8 + length), png_crc(chunk)) << chunk.substr(0, 4);
            chunks.emplace_back(chunk.substr(0, 4));
            if (chunks.back() == "IDAT")
                image_data = chunk.substr(4);
            at += 12 + length;
        }
        EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        // The image data inflates to each row's filter byte and pixels, and nothing after them.
        const std::size_t rows_size = (static_cast<std::size_t>(width) * 4 + 1) * height;
        std::string rows(2 * rows_size, '\0');
        uLongf inflated = static_cast<uLongf>(rows.size());
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &inflated,
                             reinterpret_cast<const Bytef*>(image_data.data()), static_cast<uLong>(image_data.size())),
                  Z_OK);
        EXPECT_EQ(inflated, rows_size);
        const std::string file = test_support::test_work_dir() + "/encoded.png";
        std::ofstream(host_file_path(file), std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
        const picture back = read_png(file);
        EXPECT_EQ(back.width, width);
        EXPECT_EQ(back.height, height);
        EXPECT_EQ(back.rgba, drawn.rgba);
    }
}

// A file that is not a whole PNG picture is refused with a message naming it.
TEST(WorkbenchPng, ReadingRefusesWhatIsNotAWholePicture)
{
    picture drawn{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 200)};
    const std::string png = encode_png(drawn);
    const std::string dir = test_support::test_work_dir();
    const struct {
        const char* file;
        std::string bytes;
        const char* message;
    } files[] = {
        {"truncated.png", png.substr(0, png.size() / 2),         "not a PNG picture: "},
        {"header.png",    png.substr(0, 8),                      "not a PNG picture: "},
        {"signature.png", "\x89PNX" + png.substr(5),            "not a PNG picture: "},
        {"empty.png",     "",                                    "not a PNG picture: "},
        {"missing.png",   "",                                    "cannot read "},
    };
    for (const auto& f : files) {
        const std::string path = dir + "/" + f.file;
        if (std::string(f.file) != "missing.png")
            std::ofstream(host_file_path(path), std::ios::binary).write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
        try {
            read_png(path);
            ADD_FAILURE() << f.file << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), f.message + path) << f.file;
        }
    }
}

// A little-endian word of a picture message at its byte offset.
std::uint32_t message_word(std::string_view message, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(message[offset + i])) << (8 * i);
    return value;
}

// The header's eight words at their offsets, each carrying all four of its bytes (a picture's number passes 2^24
// after three days of frames), then the part's rows.
TEST(WorkbenchPictureMessages, HeaderWordsLieAtTheirOffsetsAndKeepEveryByte)
{
    picture drawn{5, 4, std::vector<std::uint8_t>(5 * 4 * 4)};
    for (std::size_t i = 0; i < drawn.rgba.size(); ++i)
        drawn.rgba[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const picture_area part{1, 2, 3, 2};
    for (const picture_form form : {picture_form::rgba, picture_form::qoi}) {
        const std::string message = picture_message(drawn, 0xFEDCBA98u, part, form);
        const struct {
            std::size_t offset;
            std::uint32_t value;
            const char* field;
        } header[] = {
            {0, 0xFEDCBA98u, "number"}, {4, 5, "width"},  {8, 4, "height"},  {12, 1, "part x"},
            {16, 2, "part y"},          {20, 3, "part width"}, {24, 2, "part height"},
            {28, static_cast<std::uint32_t>(form), "form"},
        };
        ASSERT_GE(message.size(), PICTURE_HEADER_BYTES);
        for (const auto& h : header)
            EXPECT_EQ(message_word(message, h.offset), h.value) << h.field;
        const picture_part back = read_picture_message(message);
        EXPECT_EQ(back.number, 0xFEDCBA98u);
        EXPECT_EQ(std::tuple(back.width, back.height, back.form), std::tuple(5, 4, form));
        EXPECT_EQ(back.area, part);
        EXPECT_EQ(back.rgba, crop(drawn, 1, 2, 3, 2).rgba);
        if (form == picture_form::rgba) {
            EXPECT_EQ(message.substr(PICTURE_HEADER_BYTES), std::string(back.rgba.begin(), back.rgba.end()));
        }
    }
    // A part the whole width of the picture goes as one run of rows.
    EXPECT_EQ(read_picture_message(picture_message(drawn, 1, {0, 1, 5, 3}, picture_form::qoi)).rgba, crop(drawn, 0, 1, 5, 3).rgba);
}

// The changed area reaches each edge of the picture a change lies on, and holds every changed pixel and no more.
TEST(WorkbenchPictureMessages, TheChangedAreaReachesEveryEdge)
{
    const picture was{5, 4, std::vector<std::uint8_t>(5 * 4 * 4, 9)};
    const struct {
        std::vector<std::pair<int, int>> changed;  // pixels (x, y)
        picture_area area;
    } cases[] = {
        {{{0, 0}}, {0, 0, 1, 1}},
        {{{4, 3}}, {4, 3, 1, 1}},
        {{{4, 0}}, {4, 0, 1, 1}},
        {{{0, 3}}, {0, 3, 1, 1}},
        {{{2, 1}, {4, 2}}, {2, 1, 3, 2}},
        {{{3, 0}, {1, 3}}, {1, 0, 3, 4}},
        {{{0, 2}, {4, 2}}, {0, 2, 5, 1}},
    };
    for (const auto& c : cases) {
        picture now = was;
        for (const auto& [x, y] : c.changed)
            now.rgba[(static_cast<std::size_t>(y) * now.width + x) * 4 + 2] ^= 0x40;
        EXPECT_EQ(changed_area(was, now), c.area) << "first change at (" << c.changed[0].first << ", " << c.changed[0].second << ")";
    }
}

// A part must lie inside its picture, edges included; a message that is not one is refused with its reason.
TEST(WorkbenchPictureMessages, PartsOutsideAndMalformedMessagesAreRefused)
{
    const picture drawn{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 7)};
    const struct {
        picture_area part;
        bool inside;
    } parts[] = {
        {{0, 0, 3, 2}, true},  {{2, 1, 1, 1}, true},  {{0, 0, 0, 0}, true},
        {{-1, 0, 1, 1}, false}, {{0, -1, 1, 1}, false}, {{1, 0, 3, 1}, false}, {{0, 1, 1, 2}, false},
    };
    for (const auto& p : parts) {
        const std::string at = std::to_string(p.part.x) + ", " + std::to_string(p.part.y) + ", " +
                               std::to_string(p.part.width) + " x " + std::to_string(p.part.height);
        if (p.inside)
            EXPECT_NO_THROW(picture_message(drawn, 1, p.part, picture_form::rgba)) << at;
        else
            EXPECT_THROW(picture_message(drawn, 1, p.part, picture_form::rgba), std::invalid_argument) << at;
    }
    const std::string rows = picture_message(drawn, 1, {0, 0, 2, 1}, picture_form::rgba);
    const std::string qoi = picture_message(drawn, 1, {0, 0, 2, 1}, picture_form::qoi);
    const std::string header = rows.substr(0, PICTURE_HEADER_BYTES);
    auto with_form = [](std::string message, std::uint8_t form) {
        message[28] = static_cast<char>(form);
        return message;
    };
    // A header whose part's size wraps round in 32 bits to the length of the rows that follow: 2^30 x 4 pixels in no
    // bytes, and -1 x -4 pixels in 16.
    auto with_part = [](std::string message, std::uint32_t width, std::uint32_t height) {
        for (int i = 0; i < 4; ++i) {
            message[20 + i] = static_cast<char>(width >> (8 * i));
            message[24 + i] = static_cast<char>(height >> (8 * i));
        }
        return message;
    };
    const std::string qoi_of_one_pixel = picture_message(drawn, 1, {0, 0, 1, 1}, picture_form::qoi).substr(PICTURE_HEADER_BYTES);
    const struct {
        const char* what;
        std::string message;
        const char* refusal;
    } messages[] = {
        {"empty",                   "",                                  "a picture message is shorter than its header"},
        {"a header short",          header.substr(0, PICTURE_HEADER_BYTES - 1), "a picture message is shorter than its header"},
        {"rows short",              rows.substr(0, rows.size() - 1),     "a picture message's rows are not the size its header says"},
        {"rows long",               rows + "x",                          "a picture message's rows are not the size its header says"},
        {"no rows",                 header,                              "a picture message's rows are not the size its header says"},
        {"an unknown form",         with_form(rows, 2),                  "a picture message of an unknown form"},
        {"QOI of another size",     with_form(header, 1) + qoi_of_one_pixel, "a picture message's QOI image is not the part its header says"},
        {"QOI cut short",           qoi.substr(0, qoi.size() - 12),      "a picture message's QOI image is not the part its header says"},
        {"QOI of no image",         with_form(header, 1) + "qoif",       "a picture message's QOI image is not the part its header says"},
        {"a part too large",        with_part(header, 1u << 30, 4),      "a picture message's rows are not the size its header says"},
        {"a part of negative size", with_part(header, 0xFFFFFFFFu, 0xFFFFFFFCu) + std::string(16, '\0'),
                                                                         "a picture message's part has a negative size"},
    };
    for (const auto& m : messages) {
        try {
            read_picture_message(m.message);
            ADD_FAILURE() << m.what << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), m.refusal) << m.what;
        }
    }
    // An empty part carries no image and reads back as none, in either form.
    for (const picture_form form : {picture_form::rgba, picture_form::qoi}) {
        const picture_part none = read_picture_message(picture_message(drawn, 1, {1, 1, 0, 0}, form));
        EXPECT_TRUE(empty_area(none.area));
        EXPECT_TRUE(none.rgba.empty());
    }
}

TEST_F(Geometry, ScaleEnlargesEachPixelIntoABlock)
{
    render_options twice;
    twice.scale = 3;
    const picture small = draw("wheelstatus", all_gear(GEAR_DOWN));
    const picture large = draw("wheelstatus", all_gear(GEAR_DOWN), {}, twice);
    ASSERT_EQ(large.width, small.width * 3);
    ASSERT_EQ(large.height, small.height * 3);
    ASSERT_EQ(small.rgba.size(), static_cast<std::size_t>(small.width) * small.height * 4);
    ASSERT_EQ(large.rgba.size(), static_cast<std::size_t>(large.width) * large.height * 4);
    for (int y = 0; y < large.height; ++y)
        for (int x = 0; x < large.width; ++x)
            ASSERT_EQ(std::vector<std::uint8_t>(large.at(x, y), large.at(x, y) + 4),
                      std::vector<std::uint8_t>(small.at(x / 3, y / 3), small.at(x / 3, y / 3) + 4))
                << "(" << x << ", " << y << ")";
}

}  // namespace
