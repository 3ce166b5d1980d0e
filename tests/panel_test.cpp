// Whole panels through the host: the configuration reader, the real modules placed and scaled in their boxes,
// clicks mapped back to gauge pixels, key events answered from the shipped answers table, one simulator for
// every gauge, failed modules stopped while the rest run, recorded flights, and the panel command.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <cstring>
#include <string>
#include <set>
#include <tuple>
#include <vector>

#include "declaration.h"
#include "panel_picture.h"
#include "panel_runtime.h"
#include "record_offsets.h"
#include "render.h"
#include "test_support.h"
#include "tokens.h"

using namespace gauge_host;

namespace {

using namespace tokens;

// Elements by (resource id, kind).
constexpr std::uint32_t HSI_COURSE_POINTER = 0x1700;
constexpr std::uint32_t HSI_HDG_FLAG = 0x1900;
constexpr std::uint32_t DME_LEGEND = 0x100;
constexpr std::uint32_t FUEL_LEVER = 0x1100;

// Gauge sizes in their own pixels.
constexpr int HSI_WIDTH = 302;
// Taken from the gauge's own artwork size. The box cases and the click cases are worked out from
// these two numbers, and the box test compares a scaled box with them to choose between a drawing
// made at the box's size and a resampled one.
constexpr int HSI_HEIGHT = 290;

// Read from the source tree, while the modules come from the built folder. The macro is a string
// literal, so it is wrapped in a std::string before the path is joined on.
const std::string ANSWERS_FILE = std::string(GAUGE_SOURCE_DIR) + "/panels/answers.txt";

// A window of the given gauge lines, 640 x 400 units unless the lines say otherwise.
std::string window_text(const std::string& gauge_lines, const std::string& size = "640,400")
{
    // The layout of this text is part of the tests. The titles take two lines, the window header
    // is the third line and size_mm the fourth, so an error expected at test.cfg:3 concerns the
    // window and one at test.cfg:4 its size. A line added here would move the positions that the
    // expected messages and gauge lines give.
    return "[Window Titles]\nWindow00=Test\n[Window00]\nsize_mm=" + size + "\n" + gauge_lines;
}

// Gives a reference to the element held by the running instance, so it must be fetched anew after
// a reload, as the reload test does. It throws instead of using an ASSERT because those macros
// return from the function without a value, which a function returning a reference cannot do;
// GoogleTest reports the exception as a failure of the test.
const element& find_element(const panel_window& panel, std::size_t gauge, std::uint32_t id, std::uint32_t type)
{
    const instance* running = panel.gauges().at(gauge).gauge;
    // A gauge stopped by a failure has a null instance, which PanelFaults checks after its click.
    // Without this test the lookup below would go through that null pointer and end the whole test
    // program instead of one test.
    if (running == nullptr)
        throw std::runtime_error("gauge " + std::to_string(gauge) + " does not run");
    const element* e = running->find(id, type);
    if (e == nullptr)
        throw std::runtime_error("no element " + hex(id));
    return *e;
}

// Looks at the flag word in the element's own record, by its offset, and so at the state the
// module last left there. The answer is current as of the last frame, not as of the last variable
// set.
bool hidden(const element& e)
{
    return (peek<std::uint32_t>(e.record, offsets::element::IMAGE_FLAGS) & IMAGE_HIDDEN) != 0;
}

// A copy of the module file in the folder, replacing an earlier one.
void copy_into(const std::string& folder, const std::string& file)
{
    // Keeps the file's own name, because a configuration line names a module by file name within a
    // single gauges folder. Tests that mix fixtures with built modules therefore gather both in
    // one folder with this helper.
    const std::string to = folder + "/" + std::filesystem::path(file).filename().string();
    // FALSE allows an existing copy to be overwritten, so a folder left by an earlier run does no
    // harm. The assertion leaves this helper alone: the calling test continues, and would then
    // meet the absent module when its panel opens.
    ASSERT_TRUE(CopyFileA(host_file_path(file).c_str(), host_file_path(to).c_str(), FALSE)) << file;
}

// A file in the test's own folder, its bytes as given.
std::string work_file(const std::string& name, const std::string& bytes)
{
    // Returns the full path, which callers pass to the readers and also expect at the front of
    // error messages.
    const std::string path = test_support::test_work_dir() + "/" + name;
    // Binary mode matters on Windows: text mode would turn a newline byte into two bytes, which
    // would shift the pixels of a bitmap and change the line ends that a configuration or a
    // recording is meant to have.
    std::FILE* f = std::fopen(host_file_path(path).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// Shared ground for the tests that run modules in this process. GoogleTest builds a fresh fixture
// for each test, so variables set by one test are not seen by the next. The simulator and the
// answers are handed to a panel by address; panels are locals of the test body and are gone before
// these members are destroyed.
class PanelTest : public ::testing::Test {
protected:
    // Runs before the body of each test. A bad line in the shipped answers table makes
    // read_answers throw, which fails the test here, before a panel is opened.
    void SetUp() override { answers = read_answers(ANSWERS_FILE); }

    // A panel of one window from the text, on the built modules.
    std::unique_ptr<panel_window> open(const std::string& text, const std::string& gauges = GAUGE_DIST_DIR)
    {
        // Stored in the fixture and not in a local, so the configuration outlives the panel that
        // is returned. The file name is a label for messages, since the text is parsed from
        // memory, and it makes the panel's folder the working folder.
        config = parse_panel_config(text, "test.cfg");
        // The 0 is the window's number, as in [Window00]. Module loading happens inside this
        // constructor, so a missing module file or a wrong gauge name leaves open() as an
        // input_error and no panel comes back.
        return std::make_unique<panel_window>(
            config, 0, panel_setup{.gauges_folder = gauges, .answers = &answers, .runs_on = &sim});
    }

    simulator sim;  // every test's panel on a simulator of its own
    // Filled by SetUp() and passed to panels by address.
    answers_table answers;
    panel_config config;
};

// ---- The configuration reader ----------------------------------------------------------------------------------

struct config_case {
    // Becomes part of the GoogleTest name, so it must be unique within its table and made of
    // letters, digits and underscores. The same holds for the name field of the other case tables.
    const char* name;
    std::string text;
    const char* error;  // nullptr: the text reads, and the window's last gauge line is the one below
    // Rows that expect an error leave this out. The key inside it is not compared, which is why
    // line() leaves it empty.
    gauge_line expected = {};
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of the type. Without it, a failing case would be shown as a dump of the
// struct's bytes. The other PrintTo overloads in this namespace serve their own case types the
// same way.
void PrintTo(const config_case& c, std::ostream* out)
{
    *out << c.name;
}

// The gauge line read from line `at` of the text.
gauge_line line(int at, std::string file, std::string gauge, int x, int y, std::optional<int> w = {},
                std::optional<int> h = {}, std::string parameter = {})
{
    // Width and height stay empty optionals unless given, which is how the reader reports a size
    // the line leaves open. An open size differs from a size of 0, which the reader refuses as out
    // of range.
    return {.at = {"test.cfg", at}, .key = {}, .file = file, .gauge = gauge, .x = x, .y = y, .width = w, .height = h,
            .parameter = parameter};
}

// Line 5 of window_text() is the first gauge line.
const config_case CONFIG_CASES[] = {
    {"AllFields", window_text("gauge00=tankvalve!tankvalve, 10, 20, 50, 80\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 10, 20, 50, 80)},
    {"NoSizeTakesTheGaugesOwn", window_text("gauge00=tankvalve!tankvalve,10,20\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 10, 20)},
    {"WidthOnly", window_text("gauge00=compasscard!compasscard, 0, 0, 151\n"), nullptr,
     line(5, "compasscard.gau", "compasscard", 0, 0, 151)},
    {"SpacesCaseAndComments",
     "; a panel\n[WINDOW TITLES]\n  window00 = Test  // the title\n[window00]\n  SIZE_MM = 640 , 400 ;size\n"
     "  GAUGE07 =  tankvalve ! tankvalve ,  -5 , +7 // left edge\n",
     nullptr, line(6, "tankvalve.gau", "tankvalve", -5, 7)},
    {"ParameterAfterTheSize", window_text("gauge00=tankvalve!tankvalve, 1, 2, 25, 40, left tank\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 1, 2, 25, 40, "left tank")},
    {"ParameterWithoutSize", window_text("gauge00=tankvalve!tankvalve, 1, 2, ON\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 1, 2, {}, {}, "ON")},
    {"HeightOnly", window_text("gauge00=tankvalve!tankvalve, 1, 2, , 80\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 1, 2, {}, 80)},
    {"FileWithExtension", window_text("gauge00=tankvalve.gau!tankvalve, 1, 2\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 1, 2)},
    {"ByteOrderMarkAndWindowsLineEnds",
     "\xEF\xBB\xBF[Window Titles]\r\nWindow00=Test\r\n[Window00]\r\nsize_mm=640,400\r\n"
     "gauge00=tankvalve!tankvalve, 1, 2, 25, 40\r\n",
     nullptr, line(5, "tankvalve.gau", "tankvalve", 1, 2, 25, 40)},
    {"OtherSectionsAndKeysPassedOver",
     "[VIEWS]\nVIEW_FORWARD_WINDOWS=MAIN_PANEL\n[Window00]\nsize_mm=640\nposition=7\nvisible=1\nident=MAIN\n"
     "gauge00=tankvalve!tankvalve, 3, 4\n[Vcockpit01]\ngauge00=anything at all\n",
     nullptr, line(8, "tankvalve.gau", "tankvalve", 3, 4)},

    // both sides of each documented limit: positions within 65536 either way, boxes of 1 to 8192, numbers of up to
    // four digits
    {"SingleDigitSizes", window_text("gauge00=tankvalve!tankvalve, 1, 2, 5, 8\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 1, 2, 5, 8)},
    {"SizesWithPlusSigns", window_text("gauge00=tankvalve!tankvalve, 1, 2, +25, +40\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 1, 2, 25, 40)},
    {"FarthestPositions", window_text("gauge00=tankvalve!tankvalve, -65536, 65536\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", -65536, 65536)},
    {"SmallestBox", window_text("gauge00=tankvalve!tankvalve, 0, 0, 1, 1\n"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 0, 0, 1, 1)},
    {"LargestBoxInTheLargestWindow", window_text("gauge00=tankvalve!tankvalve, 0, 0, 8192, 8192\n", "8192,8192"), nullptr,
     line(5, "tankvalve.gau", "tankvalve", 0, 0, 8192, 8192)},
    {"ThreeAndFourDigitNumbers",
     "[Window Titles]\nWindow100=Test\n[Window100]\nsize_mm=640\ngauge100=tankvalve!tankvalve, 1, 2\n"
     "gauge1234=tankvalve!tankvalve, 3, 4\n",
     nullptr, line(6, "tankvalve.gau", "tankvalve", 3, 4)},
    {"FiveDigitsOrASignMakeNoGaugeKey",
     window_text("gauge00=tankvalve!tankvalve, 1, 2\ngauge12345=tankvalve!tankvalve, 3, 4\ngauge+1=tankvalve!tankvalve, 5, 6\n"),
     nullptr, line(5, "tankvalve.gau", "tankvalve", 1, 2)},
    {"NotKeyValue", window_text("gauge00 tankvalve!tankvalve, 1, 2\n"), "test.cfg:5: 'gauge00 tankvalve!tankvalve, 1, 2' is neither KEY=VALUE nor a [SECTION]"},
    {"NoBang", window_text("gauge00=tankvalve, 1, 2\n"), "test.cfg:5: 'tankvalve' is not FILE!GAUGE"},
    {"NoGaugeName", window_text("gauge00=tankvalve!, 1, 2\n"), "test.cfg:5: the gauge line names no gauge after '!'"},
    {"NoPosition", window_text("gauge00=tankvalve!tankvalve, 1\n"), "test.cfg:5: the gauge line needs FILE!GAUGE, X, Y"},
    {"PositionNotANumber", window_text("gauge00=tankvalve!tankvalve, 1, two\n"), "test.cfg:5: y 'two' is not a whole number"},
    {"FractionalWidth", window_text("gauge00=tankvalve!tankvalve, 1, 2, 2.5\n"), "test.cfg:5: width '2.5' is not a whole number"},
    {"NegativeWidth", window_text("gauge00=tankvalve!tankvalve, 1, 2, -25\n"), "test.cfg:5: width -25 is out of range"},
    {"ZeroHeight", window_text("gauge00=tankvalve!tankvalve, 1, 2, 25, 0\n"), "test.cfg:5: height 0 is out of range"},
    {"AbsurdWidth", window_text("gauge00=tankvalve!tankvalve, 1, 2, 100000\n"), "test.cfg:5: width 100000 is out of range"},
    {"AbsurdPosition", window_text("gauge00=tankvalve!tankvalve, 1, 99999999\n"), "test.cfg:5: y 99999999 is out of range"},
    {"AbsurdWindow", window_text("gauge00=tankvalve!tankvalve, 1, 2\n", "640,90000"), "test.cfg:4: window height 90000 is out of range"},
    {"NegativeWindow", window_text("gauge00=tankvalve!tankvalve, 1, 2\n", "-640"), "test.cfg:4: window width -640 is out of range"},
    {"SizeWithThreeFields", window_text("gauge00=tankvalve!tankvalve, 1, 2\n", "1,2,3"), "test.cfg:4: size_mm is W or W,H"},
    {"PositionPastTheLeft", window_text("gauge00=tankvalve!tankvalve, -65537, 0\n"), "test.cfg:5: x -65537 is out of range: give -65536 to 65536"},
    {"BoxTooLarge", window_text("gauge00=tankvalve!tankvalve, 0, 0, 25, 8193\n"), "test.cfg:5: height 8193 is out of range: give 1 to 8192"},
    {"WindowTooLarge", window_text("gauge00=tankvalve!tankvalve, 1, 2\n", "8193"), "test.cfg:4: window width 8193 is out of range: give 1 to 8192"},
    // every spelling of a way out of the gauges folder: a separator of either kind, a drive, a leading dot
    {"BackslashPathOutOfTheGaugesFolder", window_text("gauge00=gauges\\..\\..\\evil!tankvalve, 1, 2\n"), "test.cfg:5: module file 'gauges\\..\\..\\evil' must be a plain file name"},
    {"SlashPathOutOfTheGaugesFolder", window_text("gauge00=gauges/../../evil!tankvalve, 1, 2\n"), "test.cfg:5: module file 'gauges/../../evil' must be a plain file name"},
    {"DriveRelativePath", window_text("gauge00=C:evil!tankvalve, 1, 2\n"), "test.cfg:5: module file 'C:evil' must be a plain file name"},
    {"ParentFolderItself", window_text("gauge00=..!tankvalve, 1, 2\n"), "test.cfg:5: module file '..' must be a plain file name"},
    {"HiddenName", window_text("gauge00=.evil!tankvalve, 1, 2\n"), "test.cfg:5: module file '.evil' must be a plain file name"},
    {"PathOutOfTheGaugesFolder", window_text("gauge00=../../evil!tankvalve, 1, 2\n"), "test.cfg:5: module file '../../evil' must be a plain file name"},
    {"AbsolutePath", window_text("gauge00=C:\\evil!tankvalve, 1, 2\n"), "test.cfg:5: module file 'C:\\evil' must be a plain file name"},
    {"GaugeKeyTwice", window_text("gauge00=tankvalve!tankvalve, 1, 2\ngauge00=tankvalve!tankvalve, 3, 4\n"), "test.cfg:6: gauge00 comes a second time in this window (first at line 5)"},
    {"WindowWithoutGauges", window_text(""), "test.cfg:3: [Window0] has no gauges"},
    {"WindowWithoutSize", "[Window00]\ngauge00=tankvalve!tankvalve, 1, 2\n", "test.cfg:1: [Window0] has no size_mm"},
    {"UnclosedSection", "[Window00\nsize_mm=640\n", "test.cfg:1: section header '[Window00' has no closing ']'"},
    {"KeyBeforeAnySection", "size_mm=640\n[Window00]\n", "test.cfg:1: 'size_mm' comes before any [SECTION]"},
    {"WindowTwice", window_text("gauge00=tankvalve!tankvalve, 1, 2\n[Window00]\n"), "test.cfg:6: [Window00] comes a second time (first at line 3)"},
    {"NoWindow", "[Window Titles]\nWindow00=Main\n", "test.cfg: has no [WindowNN] section"},
};

// Reading a configuration needs no module and no simulator, so this derives from TestWithParam
// directly and not from PanelTest.
class PanelConfig : public ::testing::TestWithParam<config_case> {};

// One body for both kinds of row, chosen by whether an error text is given. For example,
// SpacesCaseAndComments has its gauge on the sixth line of the text with mixed case, loose spaces
// and a trailing comment, and must give x -5, y 7 and no size. ZeroHeight must throw with a
// message that begins "test.cfg:5: height 0 is out of range".
TEST_P(PanelConfig, ReadsTheLineOrNamesWhatIsWrong)
{
    const config_case& c = GetParam();
    if (c.error != nullptr) {
        // A try block and not EXPECT_THROW, because the message is what is being tested. An
        // exception of another type is not caught here and fails the test through GoogleTest.
        try {
            parse_panel_config(c.text, "test.cfg");
            ADD_FAILURE() << "read without an error; expected: " << c.error;
        } catch (const input_error& error) {
            // Compares the beginning of the message, as long as the expected text, so a row may
            // stop before the advice that follows. "height 0 is out of range" thus accepts the
            // longer form ending in ": give 1 to 8192". A message shorter than the expected text
            // is compared whole and does not match.
            EXPECT_EQ(std::string(error.what()).substr(0, std::strlen(c.error)), c.error);
        }
        // After a refusal there is no configuration to compare, and the expected gauge line of
        // such a row is empty.
        return;
    }
    const panel_config read = parse_panel_config(c.text, "test.cfg");
    // These two are assertions that stop the test, since the next steps index the first window and
    // take the last gauge, which would be undefined on empty lists.
    ASSERT_EQ(read.windows.size(), 1u);
    ASSERT_FALSE(read.windows[0].gauges.empty());
    // The last gauge, so that a row can show that later lines were passed over. With gauge00,
    // gauge12345 and gauge+1 in the text, the last gauge read must still be gauge00 at 1, 2.
    const gauge_line& g = read.windows[0].gauges.back();
    EXPECT_EQ(g.file, c.expected.file);
    EXPECT_EQ(g.gauge, c.expected.gauge);
    EXPECT_EQ(g.x, c.expected.x);
    EXPECT_EQ(g.y, c.expected.y);
    EXPECT_EQ(g.width, c.expected.width);
    EXPECT_EQ(g.height, c.expected.height);
    EXPECT_EQ(g.parameter, c.expected.parameter);
    // Checks the position as messages will print it, file name and line joined by a colon, because
    // later errors about this gauge use it to point at the configuration.
    EXPECT_EQ(g.at.text(), "test.cfg:" + std::to_string(c.expected.at.line));
}

// The generator names each instance after its row; without it GoogleTest would number them, and a
// new row in the middle would rename those after it.
INSTANTIATE_TEST_SUITE_P(Lines, PanelConfig, ::testing::ValuesIn(CONFIG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps the manual and the reader in step: the example is cut out of the document and parsed as a
// user would paste it. A change to the sample's title, width, background or gauges has to be made
// here as well.
TEST(PanelConfigFile, TheDocumentedSampleReadsAsItStands)
{
    const std::string doc = read_text_file(std::string(GAUGE_SOURCE_DIR) + "/docs/panel.cfg.md", "document");
    // The opening fence is seven characters long: three backticks, the word ini and a newline.
    // Adding 7 puts the start on the first character of the sample itself.
    const std::size_t begin = doc.find("```ini\n") + 7;
    // Takes the text up to the next fence; the search begins after the opening one so that it does
    // not find that again.
    const std::string sample = doc.substr(begin, doc.find("```", begin) - begin);
    const panel_config read = parse_panel_config(sample, "panel.cfg");
    ASSERT_EQ(read.windows.size(), 1u);
    EXPECT_EQ(read.windows[0].title, "Main Panel");
    EXPECT_EQ(read.windows[0].width, 1024);
    EXPECT_EQ(read.windows[0].background, "panel_background.bmp");
    std::vector<std::string> names;
    for (const gauge_line& g : read.windows[0].gauges)
        names.push_back(g.gauge);
    // The order is compared too, because the order of the lines decides which gauge lies on top.
    EXPECT_EQ(names, (std::vector<std::string>{"compasscard", "rangereadout", "wheelstatus", "tankvalve"}));
}

// Backgrounds and gauges are looked for in the folder the configuration lies in.
TEST(PanelConfigFile, ItsFolderIsWhereItLies)
{
    // The paths need not exist: the text is passed in and the folder is worked out from the path's
    // spelling. A bare name gives ".", so joining it with a file name still works, and a file in
    // the root gives "/" and not an empty folder. Both kinds of separator are covered.
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {{"panel.cfg", "."}, {"panels/panel.cfg", "panels"}, {"C:\\sim\\panel.cfg", "C:\\sim"},
                 {"/panel.cfg", "/"}};
    for (const auto& c : cases)
        EXPECT_EQ(parse_panel_config(window_text("gauge00=tankvalve!tankvalve, 1, 2\n"), c.path).folder, c.folder)
            << c.path;
}

// ---- The resampling filter -------------------------------------------------------------------------------------

struct filter_case {
    const char* name;
    // Four bytes a pixel, so the source width is the length divided by 4: the eight bytes of the
    // first row make 2 pixels.
    std::vector<std::uint8_t> source;  // one row, RGBA
    int width;
    // Must be width x 4 bytes long, as the whole vectors are compared.
    std::vector<std::uint8_t> expected;  // one row, RGBA, straight alpha
};

void PrintTo(const filter_case& c, std::ostream* out)
{
    *out << c.name;
}

// Working for the first row, from 2 pixels to 4: the centres of the new pixels fall at -0.25,
// 0.25, 0.75 and 1.25 in source pixels. The second is a quarter of the way from black to white,
// 0.25 x 255 = 63.75, rounded to 64; the third is 191.25, rounded to 191; the outer two have one
// neighbour and keep its colour. In the second row two black and two white pixels average 127.5,
// which rounds up to 128.
const filter_case FILTER_CASES[] = {
    // Twice as wide: each new pixel weighs its two nearest by distance.
    {"TriangleWeightsWhenEnlarging", {0, 0, 0, 255, 255, 255, 255, 255}, 4,
     {0, 0, 0, 255, 64, 64, 64, 255, 191, 191, 191, 255, 255, 255, 255, 255}},
    // A quarter as wide: every source pixel counts.
    {"EverySourcePixelCountsWhenReducing", {0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255}, 1,
     {128, 128, 128, 255}},
    // Premultiplied: a transparent neighbour thins the red out but lends it no black.
    {"TransparentNeighbourLendsNoColour", {0, 0, 0, 0, 255, 0, 0, 255}, 4,
     {0, 0, 0, 0, 255, 0, 0, 64, 255, 0, 0, 191, 255, 0, 0, 255}},
    // At its own size only premultiplying and back: 1 x 128 / 255 rounds to 1, and 1 x 255 / 128 to 2.
    {"FaintTranslucentColourRoundsBothWays", {1, 0, 0, 128}, 1, {2, 0, 0, 128}},
};

class PanelFilter : public ::testing::TestWithParam<filter_case> {};

// Works on a single row, so the vertical pass has one source row and one target row and the
// numbers show the horizontal weights alone. The bytes are compared exactly, so a change in
// rounding shows as well as a change in the weights.
TEST_P(PanelFilter, WeighsTheSourcePixels)
{
    const filter_case& c = GetParam();
    // The picture takes its width, height and bytes in this order, and the bytes must fill width x
    // height x 4.
    const picture source{static_cast<int>(c.source.size() / 4), 1, c.source};
    const picture scaled = resample(source, c.width, 1);
    EXPECT_EQ(scaled.rgba, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, PanelFilter, ::testing::ValuesIn(FILTER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Compositing, to the last bit: each product rounds (x / 255 rounded, not truncated). Below is premultiplied;
// above premultiplied, or straight as a gauge's own picture is. A row composes the first `pixels` of above: the
// pixels past them, in below and above alike, are left out.
struct compose_case {
    const char* name;
    // Chooses the function under test: compose_straight_over multiplies the colour of above by its
    // alpha first, compose_over expects that to be done already.
    bool straight;
    std::vector<std::uint8_t> below;
    std::vector<std::uint8_t> above;
    std::vector<std::uint8_t> expected;
    // How many pixels are composed, which may be fewer than the vectors hold. The extra ones show
    // whether a routine that works on several pixels at once writes past the count.
    std::size_t pixels = 1;
};

void PrintTo(const compose_case& c, std::ostream* out)
{
    *out << c.name;
}

constexpr std::uint8_t O = 255;  // opaque

// A row of opaque black pixels, then the one given.
std::vector<std::uint8_t> opaque_black_then(std::size_t black, std::array<std::uint8_t, 4> last)
{
    // Used for rows that end in a pixel with a job of its own. opaque_black_then(13, {9, 9, 9, O})
    // makes 14 pixels of which 13 are composed, so the 9s must come through unchanged; with 3
    // black pixels and a count of 4, the last one is composed like the others.
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < black; ++i)
        out.insert(out.end(), {0, 0, 0, O});
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// Two rows worked through. StraightOverTranslucentKeepsBothAlphas: red 255 at alpha 128 becomes
// 128 when multiplied, the alpha below lets through 128 x 127 / 255 = 63.75, rounded to 64, and
// 128 + 64 gives 192. PremultipliedRow, first pixel: 200 x 155 / 255 = 121.6, rounded to 122, and
// red adds its 50 to give 172.
const compose_case COMPOSE_CASES[] = {
    //                                         straight below              above              expected
    {"TransparentLeavesWhatIsBelow",           false, {10, 20, 30, 255},  {0, 0, 0, 0},      {10, 20, 30, 255}},
    {"OpaqueCovers",                           false, {10, 20, 30, 255},  {40, 50, 60, 255}, {40, 50, 60, 255}},
    {"WhatShowsThroughRounds",                 false, {1, 1, 1, 255},     {0, 0, 0, 55},     {1, 1, 1, 255}},
    {"StraightColourRounds",                   true,  {0, 0, 0, 255},     {1, 0, 0, 128},    {1, 0, 0, 255}},
    // a half that is just short of one rounds down, above and below
    {"WhatShowsThroughJustUnderAHalfRoundsDown", false, {127, 0, 0, 255}, {0, 0, 0, 254},   {0, 0, 0, 255}},
    {"StraightJustUnderAHalfRoundsDown",       true,  {127, 0, 0, 255, 127, 0, 0, 255}, {127, 0, 0, 1, 0, 0, 0, 254},
     {127, 0, 0, 255, 0, 0, 0, 255}, 2},
    {"StraightOverTranslucentKeepsBothAlphas", true,  {0, 0, 0, 128},     {255, 0, 0, 128},  {128, 0, 0, 192}},
    // the faintest cover still takes its share: white under black at 1/255 is 254.5, down
    {"StraightFaintestCoverDarkens",           true,  {O, O, O, O},       {0, 0, 0, 1},      {254, 254, 254, O}},
    // Runs of opaque pixels go over four at a time: a translucent pixel in the second, third or last place of a
    // four is still blended (below: opaque black, then a pixel past the count).
    {"StraightRowWithTranslucentPixelsInItsFours", true, opaque_black_then(13, {9, 9, 9, O}),
     {1, 2, 3, O,  200, 40, 0, 128,  4, 5, 6, O,  7, 8, 9, O,  0, 90, 250, 64,  1, 2, 3, O,  4, 5, 6, O,
      7, 8, 9, O,  60, 120, 180, 192,  1, 2, 3, O,  4, 5, 6, O,  7, 8, 9, O,  1, 2, 3, O,  77, 77, 77, O},
     {1, 2, 3, O,  100, 20, 0, O,    4, 5, 6, O,  7, 8, 9, O,  0, 23, 63, O,     1, 2, 3, O,  4, 5, 6, O,
      7, 8, 9, O,  45, 90, 136, O,     1, 2, 3, O,  4, 5, 6, O,  7, 8, 9, O,  1, 2, 3, O,  9, 9, 9, O}, 13},
    // three opaque pixels at a row's end go over without the opaque one past it
    {"StraightRowEndingInThreeOpaquePixels", true, opaque_black_then(3, {9, 9, 9, O}),
     {1, 2, 3, O,  4, 5, 6, O,  7, 8, 9, O,  77, 77, 77, O},
     {1, 2, 3, O,  4, 5, 6, O,  7, 8, 9, O,  9, 9, 9, O}, 3},
    // and four white pixels short of opaque by one are blended, not copied as a run
    {"StraightFourWhiteJustShortOfOpaque", true, opaque_black_then(3, {0, 0, 0, O}),
     {O, O, O, 254,  O, O, O, 254,  O, O, O, 254,  O, O, O, 254},
     {254, 254, 254, O,  254, 254, 254, O,  254, 254, 254, O,  254, 254, 254, O}, 4},
    {"PremultipliedRow", false,
     {200, 200, 200, O,  200, 200, 200, O,  9, 9, 9, O},
     {50, 0, 0, 100,     40, 50, 60, O,     77, 77, 77, O},
     {172, 122, 122, O,  40, 50, 60, O,     9, 9, 9, O}, 2},
};

class PanelCompose : public ::testing::TestWithParam<compose_case> {};

// Both functions work in place on the lower row. The whole row is compared, including pixels past
// the count, so a write beyond the asked length fails as surely as a wrong blend.
TEST_P(PanelCompose, GivesTheRoundedPixel)
{
    const compose_case& c = GetParam();
    // Composed on a copy, because the table row is constant and below and expected are both wanted
    // in the failure message.
    std::vector<std::uint8_t> row = c.below;
    if (c.straight)
        compose_straight_over(row.data(), c.above.data(), c.pixels);
    else
        compose_over(row.data(), c.above.data(), c.pixels);
    EXPECT_EQ(row, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Pixels, PanelCompose, ::testing::ValuesIn(COMPOSE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The background reader --------------------------------------------------------------------------------------

void put16(std::string& out, std::uint16_t v)
{
    // Low byte first, the byte order of BMP headers.
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v)
{
    // Shifts of 0, 8, 16 and 24 write the low byte first whatever the byte order of the machine.
    // 0x102030 comes out as the bytes 30, 20, 10, 00 in hex.
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

// A BMP file as a paint program writes one: the file header, a 40-byte info header, the palette (0xRRGGBB each) and
// the rows as stored, each already padded.
std::string bmp_file(std::int32_t width, std::int32_t height, std::uint16_t depth, const std::string& rows,
                     const std::vector<std::uint32_t>& palette = {}, std::uint32_t compression = 0)
{
    // Builds the file field by field so that a case can put in a wrong size, depth or compression
    // that a well-behaved writer would not. Nothing is checked or padded here: rows must already
    // be a multiple of 4 bytes long, and a short or empty rows string is a legitimate way to make
    // a damaged file.
    std::string out = "BM";
    // Where the pixels begin: 14 bytes of file header, 40 of info header and 4 for each palette
    // entry. With a palette of two colours that is 62.
    const auto bits = static_cast<std::uint32_t>(14 + 40 + 4 * palette.size());
    // The size of the whole file comes first, then a reserved word, then the offset of the pixels.
    put32(out, bits + static_cast<std::uint32_t>(rows.size()));
    put32(out, 0);
    put32(out, bits);
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(width));
    // A negative height marks rows stored from the top down. The cast keeps its two's complement
    // bits, so -2 is written as 0xFFFFFFFE and read back as -2.
    put32(out, static_cast<std::uint32_t>(height));
    // The number of colour planes, which the format fixes at 1.
    put16(out, 1);
    put16(out, depth);
    put32(out, compression);
    put32(out, static_cast<std::uint32_t>(rows.size()));
    // Horizontal and vertical resolution in pixels per metre. They fill their places so that the
    // colour count after them lies at byte 46.
    put32(out, 2835);
    put32(out, 2835);
    put32(out, static_cast<std::uint32_t>(palette.size()));
    put32(out, 0);
    // A colour 0xRRGGBB written low byte first gives blue, green, red and a zero, which is exactly
    // how the format stores a palette entry.
    for (const std::uint32_t rgb : palette)
        put32(out, rgb);
    return out + rows;
}

// Bytes from numbers, for rows of pixels.
std::string bytes(std::initializer_list<int> values)
{
    // Takes ints because a braced list of char would refuse constants such as 255 as narrowing
    // where char is signed. The cast keeps the low eight bits, so 255 becomes the byte 0xFF.
    std::string out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

// Three pixels a row, two rows, 24 bits: each row of 9 bytes padded to 12. Shown top row red, green, blue; bottom
// row white, grey, dark blue.
const std::string TOP_ROW = bytes({0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0});
// Pixels are stored blue, green, red. The third pixel's 64, 0, 0 is therefore a dark blue and
// appears in SHOWN as 0, 0, 64. The last three zeros are the padding that brings 9 bytes to 12; a
// reader that skipped it would shift the next row by a pixel.
const std::string BOTTOM_ROW = bytes({255, 255, 255, 128, 128, 128, 64, 0, 0, 0, 0, 0});
// Top row first, red first and with an alpha of 255 added. The bottom-up and the top-down files
// must both give these same bytes.
const std::vector<std::uint8_t> SHOWN = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                         255, 255, 255, 255, 128, 128, 128, 255, 0, 0, 64, 255};

// The file with one 32-bit word of its headers changed.
std::string with_word(std::string file, std::size_t at, std::uint32_t value)
{
    // Writes the word low byte first and puts it over four existing bytes, so the file keeps its
    // length and later fields keep their places. The file is taken by value, and the caller's
    // string is not changed.
    std::string word;
    put32(word, value);
    return file.replace(at, 4, word);
}

// A picture's bytes, every pixel opaque black.
std::vector<std::uint8_t> opaque_black(int pixels)
{
    // Starts as zeros, then sets each fourth byte, the alpha. The result matches a picture read
    // from a file whose pixel bytes are all zero, which carries no alpha of its own.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(pixels) * 4, 0);
    for (std::size_t i = 3; i < out.size(); i += 4)
        out[i] = 255;
    return out;
}

// Offsets into a BMP file: the info header's size, its colour count.
constexpr std::size_t BMP_INFO_SIZE = 14;
// The info header begins at 14 and its colour count lies 32 bytes in, so at 46. bmp_file() must
// keep writing its fields in the same order for with_word() to hit it.
constexpr std::size_t BMP_COLOURS_USED = 46;
// The widest and highest background read, each way.
constexpr int BMP_MOST = 4 * PANEL_MAX_SIZE;

// A full palette of grey levels, entry i holding i in each channel.
std::vector<std::uint32_t> greys()
{
    // Multiplying by 0x010101 copies the level into the three channels: 128 gives 0x808080 and 255
    // gives 0xFFFFFF.
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < 256; ++i)
        out.push_back(i * 0x010101);
    return out;
}

struct bmp_case {
    // Also the name of the file the case writes, so cases do not overwrite one another's bitmap.
    const char* name;
    std::string file;
    const char* error;  // nullptr: it reads as the picture below
    std::vector<std::uint8_t> expected = {};
    // The height is not stored: the byte count of expected together with the width settles it.
    int width = 0;
};

void PrintTo(const bmp_case& c, std::ostream* out)
{
    *out << c.name;
}

// Row lengths are rounded up to 4 bytes. BMP_MOST is a multiple of 4, so a row of BMP_MOST pixels
// at 3 bytes needs no padding, while one pixel more adds 3 bytes and 1 of padding, hence the + 4.
// In a column one pixel wide each row takes 4 bytes. PaletteShorterThanItsCount writes a count of
// 0, which at 8 bits means a full palette of 256 entries, and then supplies 3 bytes.
const bmp_case BMP_CASES[] = {
    {"BottomUpPaddedRows", bmp_file(3, 2, 24, BOTTOM_ROW + TOP_ROW), nullptr, SHOWN, 3},
    {"TopDownPaddedRows", bmp_file(3, -2, 24, TOP_ROW + BOTTOM_ROW), nullptr, SHOWN, 3},
    {"ThirtyTwoBitsOpaqueWhateverTheFourthByte", bmp_file(1, 1, 32, bytes({30, 20, 10, 0})), nullptr, {10, 20, 30, 255}, 1},
    {"PaletteOfTwoAndItsLastEntry", bmp_file(2, 1, 8, bytes({1, 0, 0, 0}), {0x102030, 0xA0B0C0}), nullptr,
     {0xA0, 0xB0, 0xC0, 255, 0x10, 0x20, 0x30, 255}, 2},
    {"PaletteIndexPastItsEnd", bmp_file(2, 1, 8, bytes({2, 0, 0, 0}), {0x102030, 0xA0B0C0}), "a palette index out of range"},
    {"PixelDataOneByteShort", bmp_file(3, 2, 24, BOTTOM_ROW + TOP_ROW.substr(0, 11)), "shorter than its header says"},
    {"PaletteShorterThanItsCount", bmp_file(2, 1, 8, "").substr(0, 54) + bytes({0, 0, 0}), "shorter than its header says"},
    {"NotABmp", "PNG and more: a good fifty-four bytes of something that is not a bitmap at all", "not a BMP file"},
    {"Compressed", bmp_file(1, 1, 24, bytes({0, 0, 0, 0}), {}, 1), "not an uncompressed 8-, 24- or 32-bit bitmap"},
    {"SixteenBits", bmp_file(1, 1, 16, bytes({0, 0, 0, 0})), "not an uncompressed 8-, 24- or 32-bit bitmap"},
    {"NoRows", bmp_file(1, 0, 24, bytes({0, 0, 0, 0})), "an implausible size"},
    {"NoColumns", bmp_file(0, 1, 24, bytes({0, 0, 0, 0})), "an implausible size"},
    {"OldHeader", with_word(bmp_file(1, 1, 24, bytes({0, 0, 0, 0})), BMP_INFO_SIZE, 12),
     "an old bitmap header this host does not read"},
    // both sides of the size each way, and of the palette's length
    {"WidestRow", bmp_file(BMP_MOST, 1, 24, std::string(BMP_MOST * 3, '\0')), nullptr, opaque_black(BMP_MOST), BMP_MOST},
    {"RowTooWide", bmp_file(BMP_MOST + 1, 1, 24, std::string(BMP_MOST * 3 + 4, '\0')), "an implausible size"},
    {"HighestColumnTopDown", bmp_file(1, -BMP_MOST, 24, std::string(BMP_MOST * 4, '\0')), nullptr, opaque_black(BMP_MOST), 1},
    {"ColumnTooHigh", bmp_file(1, BMP_MOST + 1, 24, std::string(BMP_MOST * 4 + 4, '\0')), "an implausible size"},
    {"ColumnTooHighTopDown", bmp_file(1, -BMP_MOST - 1, 24, std::string(BMP_MOST * 4 + 4, '\0')), "an implausible size"},
    {"FullPaletteCountedAsNone", with_word(bmp_file(1, 1, 8, bytes({255, 0, 0, 0}), greys()), BMP_COLOURS_USED, 0), nullptr,
     {255, 255, 255, 255}, 1},
    {"PaletteOf257", bmp_file(1, 1, 8, bytes({0, 0, 0, 0}), [] {
         // A full grey palette and one entry more, built in a lambda that is called on the spot
         // because the table needs an expression here. The file does hold all 257 entries and its
         // pixel, yet it must be refused: 8 bits can index 256.
         std::vector<std::uint32_t> p = greys();
         p.push_back(0);
         return p;
     }()), "shorter than its header says"},
};

class PanelBackgroundFiles : public ::testing::TestWithParam<bmp_case> {};

// Goes through a real file, because read_bmp takes a path. Unlike the configuration test it
// compares the whole message, path included, so a change in wording or in the way the path is put
// in front shows here.
TEST_P(PanelBackgroundFiles, ReadAsShownOrNameWhatIsWrong)
{
    const bmp_case& c = GetParam();
    // The file is written again on each run, and its path is needed below to build the expected
    // message.
    const std::string path = work_file(std::string(c.name) + ".bmp", c.file);
    if (c.error != nullptr) {
        try {
            read_bmp(path);
            ADD_FAILURE() << "read without an error; expected: " << c.error;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), path + ": " + c.error);
        }
        return;
    }
    const picture read = read_bmp(path);
    EXPECT_EQ(read.width, c.width);
    // The whole picture is compared, so the order of rows, the order of channels, the padding and
    // the alpha are checked in one step.
    EXPECT_EQ(read.rgba, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, PanelBackgroundFiles, ::testing::ValuesIn(BMP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A background file of more than 64 MiB is refused before it is read; one of 64 MiB is read, and found no BMP.
TEST(PanelBackgroundFile, OneOfMoreThan64MiBIsRefusedBeforeItIsRead)
{
    // Computed in the wide type that file sizes use: 64 x 1048576 = 67108864 bytes. One byte more
    // is the 67108865 in the second message.
    constexpr std::uintmax_t MOST = std::uintmax_t{64} << 20;
    // Made empty and then grown, so the test does not have to build 64 MiB in memory.
    const std::string path = work_file("large.bmp", "");
    for (const auto& [size, message] : {std::pair<std::uintmax_t, std::string>{MOST, "not a BMP file"},
                                        {MOST + 1, "is 67108865 bytes long, more than 67108864"}}) {
        // Growing a file fills it with zeros, so it lacks the letters BM at its start. At exactly
        // the limit the reader gets as far as looking for them and says "not a BMP file"; one byte
        // over, the message must be about the length, which shows which check came first.
        std::filesystem::resize_file(host_file_path(path), size);
        try {
            read_bmp(path);
            ADD_FAILURE() << size << " bytes read";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), path + ": " + message);
        }
    }
    // Removed so that a 64 MiB file does not stay in the test's folder.
    std::filesystem::remove(host_file_path(path));
}

// ---- Geometry through the real modules -------------------------------------------------------------------------

// An HSI state with every pointer, flag and triangle in view.
void set_hsi_state(panel_window& panel)
{
    // This sets simulator variables and nothing else; a gauge takes them up at the next frame(),
    // so callers run one before they draw or read elements. The values are relied on elsewhere:
    // the reload test expects a course pointer of 75 - 30 = 45, and the knob test overrides the
    // heading after this call.
    for (const auto& [token, value] : std::vector<std::pair<std::uint32_t, double>>{
             {HSI_HEADING, 30}, {HSI_COURSE, 75}, {HSI_DEVIATION, 40}, {HSI_GLIDESLOPE, -60}, {HSI_GS_GATE, 1},
             {HSI_NAV_GATE, 1}, {HSI_HDG_GATE, 1}, {HSI_BUG, 120}, {HSI_POWER, 1}, {HSI_TO_FROM, 1}})
        panel.set({token, {}}, value);
}

// Pixels of `big` from (left, top) on that differ from `small` by more than `tolerance` in some channel.
int differing_pixels(const picture& big, int left, int top, const picture& small, int tolerance)
{
    // Counts pixels and not channels. big must contain the whole rectangle that small covers from
    // (left, top), since the positions are not checked here. With a tolerance of 0 a single step
    // in a single channel counts.
    int count = 0;
    for (int y = 0; y < small.height; ++y)
        for (int x = 0; x < small.width; ++x)
            for (int c = 0; c < 4; ++c)
                if (std::abs(big.at(left + x, top + y)[c] - small.at(x, y)[c]) > tolerance) {
                    ++count;
                    // Leaves the channel loop after the first difference, so a pixel that differs
                    // in three channels is counted once.
                    break;
                }
    return count;
}

// The part of a picture from (left, top), width by height.
picture region(const picture& whole, int left, int top, int width, int height)
{
    // Copies row by row: pixels within a row lie next to each other, so a row is width x 4 bytes
    // from its first pixel. The rectangle must lie inside the picture.
    picture part{width, height, {}};
    for (int y = 0; y < height; ++y)
        part.rgba.insert(part.rgba.end(), whole.at(left, top + y), whole.at(left, top + y) + width * 4);
    return part;
}

// Boxes are given in window units. The scale multiplies window, position and box alike, so a case
// can reach the same size in pixels through a larger box or through a larger scale.
struct box_case {
    const char* name;
    int width;
    int height;
    int scale;
    int left = 7;  // the box's top left corner in the window
    int top = 5;
};

void PrintTo(const box_case& c, std::ostream* out)
{
    *out << c.name;
}

// The rows fall on both sides of the rule for drawing. HalfAtScale3 is a box of 151 x 145, three
// times that in pixels, 453 x 435, so it is drawn at that size. StretchedInItsBox is wider than
// the gauge but lower, 400 x 250, so it is resampled. PartlyOutsideTheWindowAtTheBottomRight
// starts at pixel 1800, 1200 of a window of 2000 x 1400, so 200 x 200 pixels of it show.
const box_case BOX_CASES[] = {
    {"OwnSize", HSI_WIDTH, HSI_HEIGHT, 1},
    {"TwiceInItsBox", 2 * HSI_WIDTH, 2 * HSI_HEIGHT, 1},
    {"HalfInItsBox", HSI_WIDTH / 2, HSI_HEIGHT / 2, 1},
    {"StretchedInItsBox", 400, 250, 1},
    {"OwnWidthHalfItsHeight", HSI_WIDTH, HSI_HEIGHT / 2, 1},
    {"OwnSizeAtScale2", HSI_WIDTH, HSI_HEIGHT, 2},
    {"HalfAtScale3", HSI_WIDTH / 2, HSI_HEIGHT / 2, 3},
    {"PartlyOutsideTheWindowAtTheTopLeft", 2 * HSI_WIDTH, 2 * HSI_HEIGHT, 1, -100, -50},
    {"PartlyOutsideTheWindowAtTheBottomRight", HSI_WIDTH, HSI_HEIGHT, 2, 900, 600},
};

// Takes the parameter through WithParamInterface, because PanelTest already is a testing::Test and
// TestWithParam would bring in a second one. The other parameterized classes built on PanelTest do
// the same.
class PanelBoxes : public PanelTest, public ::testing::WithParamInterface<box_case> {};

// A box larger than the gauge each way has it drawn at the box's size; any other box, its own picture resampled.
TEST_P(PanelBoxes, GaugeInItsBoxIsDrawnAtItsSizeOrItsOwnPictureResampled)
{
    const box_case& c = GetParam();
    auto panel = open(window_text("gauge00=compasscard!compasscard, " + std::to_string(c.left) + ", " +
                                  std::to_string(c.top) + ", " + std::to_string(c.width) + ", " +
                                  std::to_string(c.height) + "\n", "1000,700"));
    set_hsi_state(*panel);
    // Puts the variables set above into the gauge. The expected picture is rendered from this same
    // instance with no frame in between, so both pictures show one state.
    panel->frame();
    const picture drawn = panel->draw(c.scale);
    ASSERT_EQ(drawn.width, 1000 * c.scale);
    ASSERT_EQ(drawn.height, 700 * c.scale);
    const instance& gauge = *panel->gauges()[0].gauge;
    const int width = c.width * c.scale;
    const int height = c.height * c.scale;
    picture expected = render(gauge);
    // Equal in one direction is enough as long as the other is larger. Exactly the gauge's own
    // size falls to the resampling branch, where nothing is scaled and the colours just go through
    // the multiplication by alpha and back.
    if (width >= HSI_WIDTH && height >= HSI_HEIGHT && (width > HSI_WIDTH || height > HSI_HEIGHT))
        render_at_size(expected, gauge, width, height);
    else
        expected = resample(expected, width, height);
    // Every window pixel the box covers shows the gauge so drawn; the rest of the window, which has no background,
    // shows nothing.
    int wrong = 0;
    for (int y = 0; y < drawn.height; ++y)
        for (int x = 0; x < drawn.width; ++x) {
            // The window pixel measured from the box's corner, negative to the left of it or
            // above. With the box at -100, -50 the window's first pixel is the box's pixel 100,
            // 50, so the comparison starts in the middle of the gauge.
            const int u = x - c.left * c.scale;
            const int v = y - c.top * c.scale;
            const bool inside = u >= 0 && v >= 0 && u < expected.width && v < expected.height;
            for (int k = 0; k < 4; ++k) {
                // Outside the box the alpha must be 0 too, not just the colour.
                const int want = inside ? expected.at(u, v)[k] : 0;
                // One step is allowed because the window's picture is composed and the expected
                // one is not, and the products on that way are rounded.
                if (std::abs(drawn.at(x, y)[k] - want) > 1) {
                    ++wrong;
                    break;
                }
            }
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Hsi, PanelBoxes, ::testing::ValuesIn(BOX_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The panel is opened under the name test.cfg, so its folder is the working folder, where the
// sample's background does not lie. That must cost one warning and nothing more: the window still
// gets a size and its gauges still run.
TEST_F(PanelTest, TheDocumentedSampleRunsWithoutItsBackground)
{
    const std::string doc = read_text_file(std::string(GAUGE_SOURCE_DIR) + "/docs/panel.cfg.md", "document");
    const std::size_t begin = doc.find("```ini\n") + 7;
    auto panel = open(doc.substr(begin, doc.find("```", begin) - begin));
    ASSERT_EQ(panel->warnings().size(), 1u);
    EXPECT_NE(panel->warnings()[0].find("background 'panel_background.bmp' cannot be read"), std::string::npos);
    EXPECT_FALSE(panel->any_failed());
    panel->frame();
    // Without a background the window reaches down to its lowest gauge, the fuel selector at 640 + 40.
    EXPECT_EQ(panel->width(), 1024);
    EXPECT_EQ(panel->height(), 680);
    const picture drawn = panel->draw();
    // The first gauge stands at 360, 300 at its own size and is not covered there, so with no
    // background beneath it the window must show its picture to the last bit.
    EXPECT_EQ(differing_pixels(drawn, 360, 300, render(*panel->gauges()[0].gauge), 0), 0);
}

// A window without a height takes its background's aspect; the background is drawn as it is by day and dimmed by
// night, each lighting afresh after the other, at every scale.
TEST_F(PanelTest, BackgroundGivesItsAspectAndIsDimmedAtNightOnly)
{
    // 4 x 2 pixels of one colour, whose dimmed channels round up; the window 8 units wide; the gauges outside it.
    const std::string row = bytes({49, 99, 199, 49, 99, 199, 49, 99, 199, 49, 99, 199});
    // Four pixels of 3 bytes are 12 bytes, so the row needs no padding. Both rows are the same,
    // which keeps the picture one flat colour however it is scaled.
    work_file("background.bmp", bmp_file(4, 2, 24, row + row));
    const std::string cfg = work_file("panel.cfg", "[Window00]\nsize_mm=8\nfile=background.bmp\n"
                                                   "gauge00=tankvalve!tankvalve, 100, 0\n"
                                                   "gauge01=tankvalve!tankvalve, 8, 0, 1, 1\n");
    // Parsed under its real path and not through open(), because the background is looked for in
    // the folder the configuration lies in, and that must be the test's own folder. The height
    // left open becomes 8 x 2 / 4 = 4.
    config = parse_panel_config(read_text_file(cfg, "panel configuration"), cfg);
    panel_window panel(config, 0, panel_setup{.gauges_folder = GAUGE_DIST_DIR, .answers = &answers, .runs_on = &sim});
    // The background reads; the warnings are for the gauges placed out of sight, the smallest box too.
    ASSERT_EQ(panel.warnings().size(), 2u);
    EXPECT_NE(panel.warnings()[0].find(":4: gauge00 tankvalve!tankvalve at 100, 0 (25 x 40) lies wholly outside the "
                                       "window (8 x 4): it is never seen"),
              std::string::npos)
        << panel.warnings()[0];
    EXPECT_NE(panel.warnings()[1].find(":5: gauge01 tankvalve!tankvalve at 8, 0 (1 x 1) lies wholly outside"),
              std::string::npos)
        << panel.warnings()[1];
    // The file stores blue 49, green 99, red 199; the picture has red first.
    const std::vector<std::uint8_t> day = {199, 99, 49, 255};
    std::vector<std::uint8_t> night = day;
    // Three channels are dimmed and the alpha stays 255. Rounding to the nearest is part of the
    // expectation.
    for (int c = 0; c < 3; ++c)
        night[c] = static_cast<std::uint8_t>(std::lround(day[c] * NIGHT_DIMMING));
    for (const int scale : {1, 2}) {
        // Day, night and day again: the third drawing would still be dark if a dimmed background
        // were kept and used for both lightings.
        for (const bool at_night : {false, true, false}) {
            SCOPED_TRACE("scale " + std::to_string(scale) + (at_night ? ", night" : ", day"));
            const picture drawn = panel.draw(scale, at_night);
            ASSERT_EQ(drawn.width, 8 * scale);
            ASSERT_EQ(drawn.height, 4 * scale);
            int wrong = 0;
            // Each pixel is compared with the one expected colour, and the number of wrong ones is
            // reported once instead of once per pixel.
            for (std::size_t i = 0; i < drawn.rgba.size(); i += 4)
                wrong += !std::equal(drawn.rgba.begin() + i, drawn.rgba.begin() + i + 4, (at_night ? night : day).begin());
            EXPECT_EQ(wrong, 0) << "first pixel " << int(drawn.rgba[0]) << "," << int(drawn.rgba[1]) << "," << int(drawn.rgba[2]);
        }
    }
    // Drawn at sizes that share a height or a width with one drawn before, each its own; sizes out of range refused.
    for (const auto& [width, height] : {std::pair{16, 4}, std::pair{8, 12}}) {
        // Neither size has the window's own aspect of 8 x 4. One keeps the height of an earlier
        // drawing and the other its width, so a kept background matched by a single side would be
        // the wrong size here.
        picture drawn;
        panel.draw_at_size(drawn, width, height, false);
        ASSERT_EQ(drawn.rgba.size(), static_cast<std::size_t>(width) * height * 4);
        for (std::size_t i = 0; i < drawn.rgba.size(); i += 4)
            ASSERT_TRUE(std::equal(day.begin(), day.end(), drawn.rgba.begin() + i)) << width << " x " << height;
    }
    // Each side is tried just below 1 and just above RENDER_MAX_SIZE while the other side is a
    // good one, so neither check can hide behind the other.
    for (const auto& [width, height] : {std::pair{0, 4}, std::pair{8, 0}, std::pair{RENDER_MAX_SIZE + 1, 4},
                                        std::pair{8, RENDER_MAX_SIZE + 1}}) {
        const std::string size = std::to_string(width) + " x " + std::to_string(height);
        picture drawn;
        try {
            panel.draw_at_size(drawn, width, height, false);
            ADD_FAILURE() << size << " drawn";
        } catch (const std::invalid_argument& refused) {
            EXPECT_EQ(refused.what(), "panel_window::draw: a picture of " + size + " pixels");
        }
        // A gauge drawn alone must refuse the same sizes, though here the wording of its message
        // is left open.
        EXPECT_THROW(panel.draw_gauge(0, drawn, width, height, false), std::invalid_argument) << size;
    }
    picture drawn;
    // The panel has the gauges 0 and 1, so index 2 is the first one past the end; the size given
    // is a good one.
    EXPECT_THROW(panel.draw_gauge(2, drawn, 8, 8, false), std::invalid_argument);
    // A strip 40 x 1 in a window 8 wide: 0.2 high, held at one row.
    work_file("strip.bmp", bmp_file(40, 1, 24, std::string(120, '\x40')));
    // The text comes from memory, but it is given the path of the earlier file so that strip.bmp
    // is found in the same folder.
    config = parse_panel_config("[Window00]\nsize_mm=8\nfile=strip.bmp\ngauge00=tankvalve!tankvalve, 0, 0\n", cfg);
    panel_window strip(config, 0, panel_setup{.gauges_folder = GAUGE_DIST_DIR, .answers = &answers, .runs_on = &sim});
    EXPECT_EQ(strip.draw().height, 1);
}

// The box a line leaves open follows the gauge's own size, keeping its aspect, at least 1 unit each way; a gauge
// whose root names no bitmap it holds has no size of its own, and keeps what its line gives, square. The probe's
// face is made 4 wide, a gauge four times as tall as it is wide.
TEST_F(PanelTest, ABoxTheLineLeavesOpenFollowsTheGaugesOwnSize)
{
    const std::string gauges = test_support::test_work_dir();
    for (const std::string& from : {test_support::fixture("probe_missing_bitmap.gau"), test_support::fixture("probe_trivial.gau"),
                                    test_support::dist_module("rangereadout"), test_support::dist_module("tankvalve")})
        copy_into(gauges, from);
    // Loaded here first, the module the panel loads is this image, its face's header saying 4 x 16.
    const HMODULE image = LoadLibraryW(windows_path(gauges + "/probe_trivial.gau").c_str());
    // Everything after this writes into the loaded image, so the test has to stop when there is
    // none.
    ASSERT_NE(image, nullptr);
    // The resource type is cast because RT_BITMAP takes its character type from the build's
    // UNICODE setting, while the call is the narrow one. Type, id and language together name the
    // one bitmap to change.
    const HRSRC found = FindResourceExA(image, reinterpret_cast<LPCSTR>(RT_BITMAP), MAKEINTRESOURCEA(0x100), 0x0409);
    // LockResource gives a pointer into the module's mapped image and not to a copy. That is why a
    // change made here is seen by the panel: loading the same path again gives the module that is
    // already loaded.
    auto* face = static_cast<BITMAPINFOHEADER*>(LockResource(LoadResource(image, found)));
    DWORD was = 0;
    // Resource pages are mapped read-only, so writing the header without this would fault. The old
    // protection is kept in was and put back right after the write.
    ASSERT_TRUE(VirtualProtect(face, sizeof *face, PAGE_READWRITE, &was));
    face->biWidth = 4;
    VirtualProtect(face, sizeof *face, was, &was);
    {
        // The panel lives in an inner block so that it is destroyed before the test lets go of the
        // module below.
        auto panel = open(window_text("gauge00=rangereadout!rangereadout, 0, 0, 2\n"
                                      "gauge01=tankvalve!tankvalve, 0, 0, 1\n"
                                      "gauge02=tankvalve!tankvalve, 0, 0, , 3\n"
                                      "gauge03=probe_trivial!probe, 0, 0, , 1\n"
                                      "gauge04=probe_missing_bitmap!probe, 0, 0\n"
                                      "gauge05=probe_missing_bitmap!probe, 0, 0, 20\n"),
                          gauges);
        // The open side is the given side times the gauge's aspect, rounded to the nearest unit
        // and held at 1 or more. For the first row 2 x 62 / 289 = 0.43 would round to 0 and
        // becomes 1; for the second 1 x 40 / 25 = 1.6 becomes 2.
        const std::array<int, 4> expected[] = {
            // own      box
            {289, 62,   2, 1},   // 0.43 high
            {25,  40,   1, 2},   // 1.6 high
            {25,  40,   2, 3},   // 1.875 wide
            {4,   16,   1, 1},   // 0.25 wide
            {0,   0,    0, 0},
            {0,   0,    20, 20},
        };
        const auto& g = panel->gauges();
        // The loop indexes expected by the gauge's number, so the counts have to agree first.
        ASSERT_EQ(g.size(), std::size(expected));
        for (std::size_t i = 0; i < g.size(); ++i)
            EXPECT_EQ((std::array{g[i].own_width, g[i].own_height, g[i].width, g[i].height}), expected[i]) << i;
    }
    // Gives back the reference taken at the top of the test. It comes after the panel's block, so
    // the panel's own use of the module has ended.
    FreeLibrary(image);
}

TEST_F(PanelTest, RunsTheWindowItIsAskedFor)
{
    config = parse_panel_config(window_text("gauge00=tankvalve!tankvalve, 0, 0\n") +
                                    "[Window01]\nsize_mm=400,300\ngauge00=compasscard!compasscard, 10, 10\n",
                                "test.cfg");
    // The second argument picks the window by its number, so gauge 0 of this panel is the first
    // gauge of [Window01]. The size 400 x 300 and the gauge name show that nothing of window 0 was
    // taken.
    panel_window second(config, 1, {.gauges_folder = GAUGE_DIST_DIR, .answers = &answers, .runs_on = &sim});
    ASSERT_EQ(second.gauges().size(), 1u);
    EXPECT_EQ(second.gauges()[0].line.gauge, "compasscard");
    EXPECT_EQ(second.width(), 400);
    EXPECT_EQ(second.height(), 300);
    // The titles section names Window00 alone, so this window's title is empty, while window 0
    // keeps its own.
    EXPECT_EQ(second.config().title, "");
    EXPECT_EQ(config.window(0).title, "Test");
    picture other;
    try {
        // The configuration knows window 0, but this panel was not asked to run it, so drawing it
        // must be refused and not give an empty picture.
        second.draw_window(0, other, 8, 8);
        ADD_FAILURE() << "drew window 0, which is not run";
    } catch (const std::invalid_argument& refused) {
        EXPECT_EQ(std::string(refused.what()), "panel_window: window 0 is not run");
    }
    // Run together, a point of each window finds that window's gauge, though the other's box holds it too.
    panel_window both(config, 0, {.gauges_folder = GAUGE_DIST_DIR, .answers = &answers, .runs_on = &sim, .every_window = true});
    // With several windows the gauges share one list, so gauge 0 belongs to window 0 and gauge 1
    // to window 1. The point 12, 12 lies in both boxes, the lever's 25 x 40 at 0, 0 and the
    // compass card's at 10, 10, and the window number decides.
    ASSERT_EQ(both.gauges().size(), 2u);
    EXPECT_EQ(both.locate_in(0, 12, 12).gauge, std::optional<std::size_t>(0));
    EXPECT_EQ(both.locate_in(1, 12, 12).gauge, std::optional<std::size_t>(1));
}

TEST_F(PanelTest, EnlargedGaugeIsDrawnAtItsSizeNotBlockyNorResampled)
{
    // The box is exactly twice 302 x 290, so the doubled own picture below has the same size and
    // can be compared pixel by pixel.
    auto panel = open(window_text("gauge00=compasscard!compasscard, 0, 0, 604, 580\n", "604,580"));
    set_hsi_state(*panel);
    panel->frame();
    const picture drawn = panel->draw();
    const picture own = render(*panel->gauges()[0].gauge);
    // Along every edge of the art a filtered picture has in-between colours that pixel blocks lack.
    EXPECT_GT(differing_pixels(drawn, 0, 0, upscale(own, 2), 8), 5000);
    // Drawn at its size, the card's marks and letters are turned once, at that size, not turned and then made
    // larger: the picture departs from the resampled one along them, and only there.
    const picture resampled = resample(own, 604, 580);
    // A tolerance of 24 lets the small differences between two smooth pictures pass and counts
    // places where an edge really lies elsewhere.
    const int departing = differing_pixels(drawn, 0, 0, resampled, 24);
    EXPECT_GT(departing, 2000);
    // The upper bound is a tenth of the window, 35032 pixels. Beyond that the two pictures would
    // differ as a whole, for instance by a shift, and not just along the marks.
    EXPECT_LT(departing, 604 * 580 / 10);
}

// One click, given relative to the lever's box so that the table does not depend on where the test
// puts the gauge.
struct lever_click {
    const char* name;
    double x;  // window point, from the lever box's top left corner
    double y;
    // Whether the point falls in the lever's box. A point can be in the box and still flip
    // nothing, since the click area is smaller than the gauge's picture.
    bool in_box;
    // The gauge pixel the panel must report. It is not looked at for rows outside the box.
    int gauge_x;
    int gauge_y;
    bool flips;
};

void PrintTo(const lever_click& c, std::ostream* out)
{
    *out << c.name;
}

// The lever is drawn twice its size: its 23 x 38 click area covers 46 x 76 units of the window.
const lever_click LEVER_CLICKS[] = {
    {"TopLeftCorner", 0.5, 0.5, true, 0, 0, true},
    {"LastPixelOfTheClickArea", 45.5, 75.5, true, 22, 37, true},
    {"RightColumnsOutsideTheArea", 46.5, 10.5, true, 23, 5, false},
    {"BottomRowsOutsideTheArea", 10.5, 76.5, true, 5, 38, false},
    {"LeftOfTheBox", -0.5, 10.5, false, 0, 0, false},
    // The box itself, 50 x 80 units for the 25 x 40 gauge: its top left corner and its last column are in it, its
    // right and bottom edges are not.
    {"TheBoxsCorner", 0.0, 0.0, true, 0, 0, true},
    {"JustInsideTheBoxsRightEdge", 49.99, 10.5, true, 24, 5, false},
    {"TheBoxsRightEdge", 50.0, 10.5, false, 0, 0, false},
    {"JustInsideTheBoxsBottomEdge", 10.5, 79.99, true, 5, 39, false},
    {"TheBoxsBottomEdge", 10.5, 80.0, false, 0, 0, false},
};

class PanelLeverClicks : public PanelTest, public ::testing::WithParamInterface<lever_click> {};

TEST_P(PanelLeverClicks, ReachTheLeverAtItsOwnPixels)
{
    const lever_click& c = GetParam();
    // The lever's line gives a width of 50 and no height, so its box is 50 x 80 by the gauge's
    // aspect. It comes second and so lies on top of the compass card, whose box covers this part
    // of the window.
    auto panel = open(window_text("gauge00=compasscard!compasscard, 0, 0\ngauge01=tankvalve!tankvalve, 100, 50, 50\n"));
    panel->frame();
    const panel_click at = panel->click(100 + c.x, 50 + c.y);
    // A click reaches the module at once, but the lever's element takes its new value in the next
    // frame, so one is run before the element is read.
    panel->frame();
    const std::vector<panel_event> events = panel->take_events();
    const double frame = find_element(*panel, 1, FUEL_LEVER, ELEMENT_TYPE_ICON).value[0];
    if (c.in_box) {
        ASSERT_EQ(at.gauge, std::optional<std::size_t>{1});
        EXPECT_EQ(at.x, c.gauge_x);
        EXPECT_EQ(at.y, c.gauge_y);
    } else {
        // Just beside the lever the point still lies in the compass card's box beneath, so the
        // test asks that the lever was not hit, not that nothing was.
        EXPECT_NE(at.gauge, std::optional<std::size_t>{1});
    }
    EXPECT_EQ(frame, c.flips ? 1.0 : 0.0);
    // Checked as an assertion because the first event is read below. It also shows that one click
    // raises one event and that a miss raises none.
    ASSERT_EQ(events.size(), c.flips ? 1u : 0u);
    EXPECT_EQ(panel->host_variable("fuel_selector"), c.flips ? 1.0 : 0.0);
    if (c.flips) {
        // The host variable alone could be set in some other way; this ties the change to the key
        // event the lever sends, with its value 0, and to the gauge that sent it.
        EXPECT_EQ(events[0].event, (key_event{events::FUEL_TO_POSITION_1, 0}));
        EXPECT_EQ(events[0].gauge, 1u);
        EXPECT_NE(events[0].answer.find("fuel_selector 0 -> 1"), std::string::npos) << events[0].answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Fuel, PanelLeverClicks, ::testing::ValuesIn(LEVER_CLICKS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelTest, LaterLinesLieOnTopForDrawingAndClicks)
{
    // Two levers of one module overlap; they share its position, as the simulator's instances do.
    auto panel = open(window_text("gauge00=tankvalve!tankvalve, 0, 0\ngauge01=tankvalve!tankvalve, 10, 0\n"));
    panel->frame();
    // x 12.5 is inside both boxes, the first running from 0 to 25 and the second from 10 to 35.
    // The later line wins, and the reported pixel is counted from its own left edge: 12.5 - 10 cut
    // down to 2.
    const panel_click at = panel->click(12.5, 5.5);
    ASSERT_EQ(at.gauge, std::optional<std::size_t>{1});
    EXPECT_EQ(at.x, 2);
    panel->frame();
    EXPECT_EQ(find_element(*panel, 0, FUEL_LEVER, ELEMENT_TYPE_ICON).value[0], 1.0);
    EXPECT_EQ(find_element(*panel, 1, FUEL_LEVER, ELEMENT_TYPE_ICON).value[0], 1.0);
    // Where the boxes overlap, the window shows the second lever's pixels.
    const picture drawn = panel->draw();
    const picture second = render(*panel->gauges()[1].gauge);
    // Compared from the second lever's left edge with no tolerance, so no pixel of the first may
    // show through in the part they share.
    EXPECT_EQ(differing_pixels(drawn, 10, 0, second, 0), 0);
}

// The variable a knob turns, the value it starts from and the value expected straight after one
// click.
struct knob_case {
    const char* name;
    std::uint32_t token;
    double start;
    int gauge_x;  // a point of the knob's click area
    double expected;
};

void PrintTo(const knob_case& c, std::ostream* out)
{
    *out << c.name;
}

// The answers table steps these two by one degree and wraps them, so 359 goes up to 0 and not to
// 360, and 0 goes down to 359. The point at 28 lies between the halves of the course knob: it is
// on the gauge but in no click area, so the course must stay at 75.
const knob_case KNOB_CASES[] = {
    {"CourseLeftHalfTurnsDown", HSI_COURSE, 75, 15, 74},
    {"CourseRightHalfTurnsUp", HSI_COURSE, 75, 38, 76},
    {"CourseDownFromZeroWrapsTo359", HSI_COURSE, 0, 15, 359},
    {"CourseUpFrom359WrapsToZero", HSI_COURSE, 359, 38, 0},
    {"CourseGapBetweenTheHalvesDoesNothing", HSI_COURSE, 75, 28, 75},
    {"HeadingLeftHalfTurnsTheBugDown", HSI_BUG, 120, 262, 119},
    {"HeadingRightHalfTurnsTheBugUp", HSI_BUG, 120, 282, 121},
    {"HeadingUpFrom359WrapsToZero", HSI_BUG, 359, 282, 0},
};

class PanelKnobs : public PanelTest, public ::testing::WithParamInterface<knob_case> {};

TEST_P(PanelKnobs, ClickTurnsThroughTheAnswersTable)
{
    const knob_case& c = GetParam();
    // These repeat the position written in the configuration line below; the two have to be
    // changed together.
    constexpr int LEFT = 20;
    constexpr int TOP = 10;
    auto panel = open(window_text("gauge00=compasscard!compasscard, 20, 10\n"));
    // The order of these three steps matters. The state sets a heading of 30 and its own course
    // and bug, so the heading of 0 and the case's starting value must be set after it or they
    // would be overwritten.
    set_hsi_state(*panel);
    panel->set({HSI_HEADING, {}}, 0);
    panel->set({c.token, {}}, c.start);
    panel->frame();
    const double pointer_before = find_element(*panel, 0, HSI_COURSE_POINTER, ELEMENT_TYPE_NEEDLE).value[0];
    // The half puts the click in the middle of a pixel, clear of rounding at its edge. Row 235
    // runs through both knobs, so one height serves each row of the table.
    panel->click(LEFT + c.gauge_x + 0.5, TOP + 235.5);
    // Read before a frame is run: the answer is applied by the click itself, while the pointer has
    // to wait for the frame below.
    EXPECT_EQ(sim.variable(c.token), c.expected);
    panel->frame();
    // With the heading at 0, the course pointer's value is the course itself.
    const double pointer_after = find_element(*panel, 0, HSI_COURSE_POINTER, ELEMENT_TYPE_NEEDLE).value[0];
    // A course knob must move the pointer and a heading knob must not, so the second branch guards
    // against a click that reaches the wrong knob.
    if (c.token == HSI_COURSE) {
        EXPECT_EQ(pointer_before, c.start);
        EXPECT_EQ(pointer_after, c.expected);
    } else {
        EXPECT_EQ(pointer_after, pointer_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Hsi, PanelKnobs, ::testing::ValuesIn(KNOB_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A value for the power variable and whether the gauges must take it as on.
struct power_case {
    const char* name;
    double power;
    bool powered;
};

void PrintTo(const power_case& c, std::ostream* out)
{
    *out << c.name;
}

// 0.999 must count as off, so the gauges look for a full 1 and do not round the value or merely
// ask whether it differs from 0.
const power_case POWER_CASES[] = {
    {"On", 1.0, true},
    {"Off", 0.0, false},
    {"NearlyOn", 0.999, false},
};

class PanelPower : public PanelTest, public ::testing::WithParamInterface<power_case> {};

TEST_P(PanelPower, TwoGaugesSeeOnePowerVariable)
{
    const power_case& c = GetParam();
    auto panel = open(window_text("gauge00=compasscard!compasscard, 0, 0\ngauge01=rangereadout!rangereadout, 0, 300\n"));
    // The heading gate is held open so that the flag depends on power alone in this test.
    panel->set({HSI_HDG_GATE, {}}, 1);
    // Set once through the HSI's token. The range readout has no variable of its own set here, so
    // its legend can follow only if both gauges read the same one.
    panel->set({HSI_POWER, {}}, c.power);
    panel->frame();
    // Powered, the HSI hides its HDG flag and the DME shows its legend.
    EXPECT_EQ(hidden(find_element(*panel, 0, HSI_HDG_FLAG, ELEMENT_TYPE_ICON)), c.powered);
    // Opposite to the flag above: power hides the one and shows the other, so a panel that hid or
    // showed everything would fail one of the two checks.
    EXPECT_EQ(hidden(find_element(*panel, 1, DME_LEGEND, ELEMENT_TYPE_ICON)), !c.powered);
}

INSTANTIATE_TEST_SUITE_P(Power, PanelPower, ::testing::ValuesIn(POWER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelTest, ListsTheTokensEachGaugeReads)
{
    // Takes the names from the test support's list and not from a list here, so a new instrument
    // is covered as soon as it is listed there.
    const std::vector<std::string> names = test_support::instrument_names();
    std::string lines;
    // The key is built from a 0 and the index, which gives a two-digit key for up to ten
    // instruments. Rows 300 units apart keep the gauges from overlapping.
    for (std::size_t i = 0; i < names.size(); ++i)
        lines += "gauge0" + std::to_string(i) + "=" + names[i] + "!" + names[i] + ", 0, " + std::to_string(300 * i) + "\n";
    auto panel = open(window_text(lines, "640,1200"));
    panel->frame();
    // Each gauge's tokens, looked up or named by its elements, are the ones the registry says it reads.
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A set, because a token may be listed twice for one gauge: the compass card both looks up
        // its heading and names it in an element, as checked further down.
        std::set<std::uint32_t> listed;
        for (const token_use& use : panel->tokens())
            if (use.gauge == i)
                listed.insert(use.token);
        const std::vector<std::uint32_t>& reads = test_support::registered(names[i]).reads;
        EXPECT_EQ(listed, std::set<std::uint32_t>(reads.begin(), reads.end())) << names[i];
    }
    // And how: the DME looks its power up, its readouts name their distance, the gear lights their gears.
    const auto index = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    const auto& uses = panel->tokens();
    using source = token_use::source;
    // Checks the manner of use as well as the token. The heading stands here twice for the compass
    // card, with both sources, so a list that merged them would fail.
    for (const token_use& expected : {token_use{DME_POWER, index("rangereadout"), source::module_variable},
                                      token_use{DME1_DISTANCE, index("rangereadout"), source::element_variable},
                                      token_use{GEAR_UPPER, index("wheelstatus"), source::element_variable},
                                      token_use{HSI_HEADING, index("compasscard"), source::module_variable},
                                      token_use{HSI_HEADING, index("compasscard"), source::element_variable}})
        EXPECT_NE(std::find(uses.begin(), uses.end(), expected), uses.end()) << hex(expected.token);
}

TEST_F(PanelTest, UnloadNamesEachGaugeWhoseModuleFaultsOnItsWayOut)
{
    const std::string gauges = test_support::test_work_dir();
    for (const std::string& from : {test_support::fixture("module_fault_module_deinit.gau"), test_support::dist_module("tankvalve")})
        copy_into(gauges, from);
    auto panel = open(window_text("gauge00=module_fault_module_deinit!module_fault, 0, 0\n"
                                  "gauge01=tankvalve!tankvalve, 40, 0\n"),
                      gauges);
    panel->frame();
    // Unloading is called explicitly because its failures come back as a list, one text for each
    // gauge; a destructor could not hand them over. The lever beside the faulty module must not
    // appear in it.
    const std::vector<std::string> failures = panel->unload();
    ASSERT_EQ(failures.size(), 1u);
    // rfind with a position of 0 can match at the start alone, so this tests how the text begins.
    // The address of the fault that may follow is left open.
    EXPECT_EQ(failures[0].rfind("test.cfg:5: gauge00 module_fault_module_deinit!module_fault: fault: ModuleDeinit", 0), 0u)
        << failures[0];
}

// Run from a folder without dist/, the gauges are looked for beside the program.
TEST(PanelGaugesFolder, BesideTheProgramWhereTheWorkingFolderHasNoDist)
{
    // A condition of the test and not its result: if the working folder did hold dist, the lookup
    // would have no reason to fall back to the program's folder.
    ASSERT_FALSE(std::filesystem::is_directory(host_file_path("dist")));
    // Recognises the folder by this very test program lying in it.
    EXPECT_TRUE(std::filesystem::is_regular_file(host_file_path(default_gauges_folder() + "/panel_test.exe")))
        << default_gauges_folder();
}

TEST_F(PanelTest, ReloadKeepsTheVariables)
{
    // The lever stands at 400, 100, clear of the compass card, and the click at 400.5, 100.5 lands
    // on its first pixel.
    auto panel = open(window_text("gauge00=compasscard!compasscard, 0, 0\ngauge01=tankvalve!tankvalve, 400, 100\n"));
    set_hsi_state(*panel);
    panel->frame();
    panel->click(400.5, 100.5);
    panel->frame();
    EXPECT_EQ(find_element(*panel, 1, FUEL_LEVER, ELEMENT_TYPE_ICON).value[0], 1.0);
    // Reloading goes by module file and not by gauge line. Nothing is kept from before the calls:
    // the elements are looked up again afterwards.
    ASSERT_TRUE(panel->reload("tankvalve.gau"));
    ASSERT_TRUE(panel->reload("compasscard.gau"));
    // The freshly loaded gauges need a frame before their elements follow the simulator's
    // variables.
    panel->frame();
    // A new load of the lever's module starts again at position 0; the simulator's values stay.
    EXPECT_EQ(find_element(*panel, 1, FUEL_LEVER, ELEMENT_TYPE_ICON).value[0], 0.0);
    EXPECT_EQ(sim.variable(HSI_COURSE), 75.0);
    EXPECT_EQ(find_element(*panel, 0, HSI_COURSE_POINTER, ELEMENT_TYPE_NEEDLE).value[0], 75.0 - 30.0);
    // The host's variable stays at 1 although the new lever stands at 0: the position lives in the
    // module and is lost with it, while the variable belongs to the host.
    EXPECT_EQ(panel->host_variable("fuel_selector"), 1.0);
    // A file that no gauge of this panel uses is an input error and not a quiet false.
    EXPECT_THROW(panel->reload("wheelstatus.gau"), input_error);
}

// Names a fixture module and a piece of the failure text it must cause. Both the modules that fail
// by themselves and those that fault in a click use it.
struct fixture_case {
    const char* name;
    const char* file;
    const char* check;
};

void PrintTo(const fixture_case& c, std::ostream* out)
{
    *out << c.name;
}

// Three kinds of failure that must end the same way: the gauge is stopped, the reason is kept and
// the panel goes on.
const fixture_case FAILING_MODULES[] = {
    {"MissingBitmapAtInstall", "probe_missing_bitmap.gau", "missing bitmap"},
    {"TextOverrunInAFrame", "probe_text_overrun.gau", "text overrun"},
    {"WrongCallingConvention", "probe_wrong_convention.gau", "calling convention"},
};

class PanelFailures : public PanelTest, public ::testing::WithParamInterface<fixture_case> {};

// The probe is placed twice, between two levers, so the test sees that both of its gauges stop and
// that gauges before and after it in the list still run.
TEST_P(PanelFailures, StopTheModulesGaugesWhileTheRestRunOn)
{
    const fixture_case& c = GetParam();
    // A panel has one gauges folder, so the fixture and the lever's module are copied side by
    // side.
    const std::string gauges = test_support::test_work_dir();
    for (const std::string& from : {test_support::fixture(c.file), test_support::dist_module("tankvalve")})
        copy_into(gauges, from);
    // The file name without its extension, which is the module's name in a configuration line.
    const std::string probe = std::string(c.file).substr(0, std::string(c.file).rfind('.'));
    auto panel = open(window_text("gauge00=tankvalve!tankvalve, 0, 0\ngauge01=" + probe + "!probe, 40, 0\ngauge02=" +
                                  probe + "!probe, 60, 0\ngauge03=tankvalve!tankvalve, 100, 0\n"),
                      gauges);
    panel->frame();
    // The second frame runs with the failures already recorded; it must neither throw nor start
    // the stopped gauges again.
    panel->frame();
    const auto& g = panel->gauges();
    for (std::size_t i : {1u, 2u}) {
        EXPECT_TRUE(g[i].failed) << i;
        EXPECT_NE(g[i].failure.find(c.check), std::string::npos) << g[i].failure;
        // Fourteen characters are the key, a space and the first six letters of the module name:
        // "gauge01 probe_". The file and line of the configuration are not part of this text; the
        // panel command puts them in front.
        EXPECT_EQ(g[i].failure.substr(0, 14), "gauge0" + std::to_string(i) + " " + probe.substr(0, 6)) << g[i].failure;
    }
    EXPECT_FALSE(g[0].failed);
    EXPECT_FALSE(g[3].failed);
    // Failed before it was ever drawn, the gauge has no picture: alone it draws as nothing.
    picture alone;
    panel->draw_gauge(1, alone, 20, 20);
    EXPECT_EQ(alone.rgba, std::vector<std::uint8_t>(20 * 20 * 4, 0));
    // The last lever must still take a click after the failures, not merely be listed as running.
    panel->click(100.5, 0.5);
    panel->frame();
    EXPECT_EQ(find_element(*panel, 3, FUEL_LEVER, ELEMENT_TYPE_ICON).value[0], 1.0);
    const picture drawn = panel->draw();
    EXPECT_EQ(differing_pixels(drawn, 100, 0, render(*g[3].gauge), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PanelFailures, ::testing::ValuesIn(FAILING_MODULES),
                         [](const auto& info) { return std::string(info.param.name); });

// These modules draw well and fault when clicked, so the gauge has a picture before it is stopped.
// The kinds differ in how hard they are to survive: after a stack overflow little stack is left to
// handle it on.
const fixture_case FAULTING_MODULES[] = {
    {"AccessViolation", "probe_fault_access.gau", "fault"},
    {"StackOverflow", "probe_fault_stack.gau", "fault"},
    {"IllegalInstruction", "probe_fault_illegal.gau", "fault"},
};

class PanelFaults : public PanelTest, public ::testing::WithParamInterface<fixture_case> {};

// The fault happens inside click(), which must return as usual with the gauge marked as failed.
// The host process is the test program itself here, so a fault that was not contained would end
// the whole run.
TEST_P(PanelFaults, AFaultInAClickStopsThatGaugeAndGreysItsPicture)
{
    const fixture_case& c = GetParam();
    const std::string gauges = test_support::test_work_dir();
    for (const std::string& from : {test_support::fixture(c.file), test_support::dist_module("tankvalve")})
        copy_into(gauges, from);
    const std::string probe = std::string(c.file).substr(0, std::string(c.file).rfind('.'));
    auto panel = open(window_text("gauge00=" + probe + "!probe, 0, 0\ngauge01=tankvalve!tankvalve, 40, 0\n"), gauges);
    panel->frame();
    // Drawn before the click for two reasons: it is the picture to compare with, and it gives the
    // panel a last picture to keep.
    const picture before = panel->draw();
    const panel_click at = panel->click(5.5, 5.5);
    ASSERT_EQ(at.gauge, std::optional<std::size_t>{0});
    const auto& g = panel->gauges();
    EXPECT_TRUE(g[0].failed);
    EXPECT_NE(g[0].failure.find(c.check), std::string::npos) << g[0].failure;
    // A stopped gauge has no instance any more, so callers have to look at the failed flag or at
    // this pointer before they use it.
    EXPECT_EQ(g[0].gauge, nullptr);
    // The lever runs on and takes its click.
    panel->click(40.5, 0.5);
    panel->frame();
    EXPECT_EQ(find_element(*panel, 1, FUEL_LEVER, ELEMENT_TYPE_ICON).value[0], 1.0);
    // The stopped probe keeps its last picture, grey; a click on it reaches nothing.
    const picture after = panel->draw();
    // In a grey the three channels are equal, so a difference between neighbours means colour.
    auto colourful = [](const std::uint8_t* p) { return p[0] != p[1] || p[1] != p[2]; };
    int coloured_before = 0;
    int coloured_after = 0;
    int shown = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Counts the pixels whose alpha is unchanged, over the probe's 16 x 16; a grey that
            // faded the picture or dropped it would be noticed here.
            shown += after.at(x, y)[3] == before.at(x, y)[3];
            coloured_before += colourful(before.at(x, y));
            coloured_after += colourful(after.at(x, y));
        }
    EXPECT_EQ(shown, 16 * 16);
    // Without some colour beforehand, finding none afterwards would prove nothing.
    EXPECT_GT(coloured_before, 0);
    EXPECT_EQ(coloured_after, 0);
    // The point still lies in the stopped gauge's box, but no callback of the module may run.
    EXPECT_EQ(panel->click(5.5, 5.5).callbacks, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PanelFaults, ::testing::ValuesIn(FAULTING_MODULES),
                         [](const auto& info) { return std::string(info.param.name); });

// A stopped gauge's grey keeps each pixel's alpha and turns each colour to one grey, at the soft edges of its text
// as in its middle: the probe alone at its own size, its face made black, which its flags make transparent.
TEST_F(PanelTest, AStoppedGaugesGreyTurnsEachColourToOneGreyAtEveryAlpha)
{
    const std::string gauges = test_support::test_work_dir();
    copy_into(gauges, test_support::fixture("probe_fault_access.gau"));
    // Loaded here first, the module the panel loads is this image, its face's pixels zeroed.
    const HMODULE image = LoadLibraryW(windows_path(gauges + "/probe_fault_access.gau").c_str());
    ASSERT_NE(image, nullptr);
    // Finds the face by type, id and language in the image loaded above; the pointer from
    // LockResource leads into that image, so zeroing the pixels changes what the panel will draw.
    const HRSRC found = FindResourceExA(image, reinterpret_cast<LPCSTR>(RT_BITMAP), MAKEINTRESOURCEA(0x100), 0x0409);
    // A 24-bit bitmap has no palette, so the pixels follow the header directly.
    std::byte* pixels = static_cast<std::byte*>(LockResource(LoadResource(image, found))) + sizeof(BITMAPINFOHEADER);
    // 16 rows of 16 pixels at 3 bytes: a row is 48 bytes, already a multiple of 4, so there is no
    // padding to count.
    constexpr std::size_t FACE_BYTES = 16 * 16 * 3;
    DWORD was = 0;
    // The pages are read-only as loaded and a write would fault without this; the old protection
    // is put back once the bytes are filled.
    ASSERT_TRUE(VirtualProtect(pixels, FACE_BYTES, PAGE_READWRITE, &was));
    std::fill_n(pixels, FACE_BYTES, std::byte{0});
    VirtualProtect(pixels, FACE_BYTES, was, &was);
    {
        auto panel = open(window_text("gauge00=probe_fault_access!probe, 0, 0\n"), gauges);
        panel->frame();
        picture before;
        // Drawn alone and at its own size, so neither scaling nor a background mixes into the
        // bytes. It has to come before the click, since it is also the picture the panel will
        // grey.
        panel->draw_gauge(0, before, 16, 16);
        ASSERT_EQ(panel->click(5.5, 5.5).gauge, std::optional<std::size_t>{0});
        ASSERT_TRUE(panel->gauges()[0].failed);
        picture after;
        panel->draw_gauge(0, after, 16, 16);
        // Gathers, for each colour seen before the fault, the greys that replaced it. If the grey
        // were worked out from colours already multiplied by alpha, one text colour would come out
        // as several greys along its soft edges.
        std::map<std::array<std::uint8_t, 3>, std::set<std::array<std::uint8_t, 3>>> greys;  // the greys of each colour
        int translucent = 0;
        for (std::size_t k = 0; k < before.rgba.size(); k += 4) {
            const std::uint8_t* b = &before.rgba[k];
            const std::uint8_t* a = &after.rgba[k];
            EXPECT_EQ(a[3], b[3]) << "pixel " << k / 4;
            // A fully transparent pixel has no colour that could be compared; its alpha has been
            // checked above.
            if (b[3] == 0)
                continue;
            translucent += b[3] < 255;
            greys[{b[0], b[1], b[2]}].insert({a[0], a[1], a[2]});
        }
        // Makes sure that the picture does have soft edges, without which the test would pass on
        // solid pixels alone.
        EXPECT_GT(translucent, 0);
        for (const auto& [colour, shown] : greys)
            EXPECT_EQ(shown.size(), 1u) << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
    }
    // Comes after the block that holds the panel, so the panel has let go of the module first.
    FreeLibrary(image);
}

// A box no pixel wide at the size the window is drawn is left out, its gauge not drawn: stopped before it was drawn
// anywhere else, the gauge has no last picture to show grey.
TEST_F(PanelTest, AGaugeWhoseBoxIsNoPixelWideIsNotDrawn)
{
    const std::string gauges = test_support::test_work_dir();
    copy_into(gauges, test_support::fixture("probe_fault_access.gau"));
    // 1 x 16 units: drawn at half size, a box 0 pixels wide and 8 high.
    auto panel = open(window_text("gauge00=probe_fault_access!probe, 0, 0, 1, 16\n"), gauges);
    panel->frame();
    picture half;
    // Half of 640 x 400. The box becomes 0.5 pixels wide, which comes to 0, and 8 high, so there
    // is nothing to draw and no picture should be kept.
    panel->draw_at_size(half, 320, 200, false);
    // Clicks go by window units and not by the size last drawn, so the box of 1 x 16 can still be
    // hit at 0.5, 5.5.
    ASSERT_EQ(panel->click(0.5, 5.5).gauge, std::optional<std::size_t>{0});
    ASSERT_TRUE(panel->gauges()[0].failed);
    // At the window's own size the box is one pixel wide and would show a grey picture if one had
    // been kept. The whole window is empty instead, as it has no background.
    const picture drawn = panel->draw();
    EXPECT_EQ(drawn.rgba, std::vector<std::uint8_t>(drawn.rgba.size(), 0));
}

struct window_error_case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: the window opens
};

void PrintTo(const window_error_case& c, std::ostream* out)
{
    *out << c.name;
}

// Mistakes the configuration reader cannot see, because they need the gauges folder or the module
// itself. The last row opens: the name in the line and the name in the module are compared without
// regard to case.
const window_error_case WINDOW_ERRORS[] = {
    {"MissingGaugeFile", window_text("gauge00=tankvalve!tankvalve, 0, 0\ngauge01=nosuchgauge!nosuchgauge, 0, 0\n"),
     "test.cfg:6: no module file 'nosuchgauge.gau' in the gauges folder"},
    {"GaugeTheModuleDoesNotHold", window_text("gauge00=tankvalve!fuel_lever, 0, 0\n"),
     "test.cfg:5: tankvalve.gau holds the gauge 'tankvalve', not 'fuel_lever'"},
    {"GaugeNameInAnotherCaseIsTheSame", window_text("gauge00=tankvalve!TankValve, 0, 0\n"), nullptr},
};

class PanelWindowErrors : public PanelTest, public ::testing::WithParamInterface<window_error_case> {};

// These are errors of the configuration, so opening the panel throws and there is no panel at all.
// That differs from a module that fails while it runs, where only its own gauges stop.
TEST_P(PanelWindowErrors, NameTheGaugeLine)
{
    const window_error_case& c = GetParam();
    if (c.error == nullptr) {
        // The panel is built and thrown away at once; what counts is that its constructor does not
        // throw.
        EXPECT_NO_THROW(open(c.text));
        return;
    }
    try {
        open(c.text);
        ADD_FAILURE() << "opened; expected " << c.error;
    } catch (const input_error& error) {
        EXPECT_EQ(std::string(error.what()).substr(0, std::strlen(c.error)), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, PanelWindowErrors, ::testing::ValuesIn(WINDOW_ERRORS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelTest, DmeSelectorAndFuelLeverSetTheHostsOwnVariables)
{
    // The range readout is 289 units wide at its own size, so the lever at 300 is clear of it and
    // a click meets one gauge.
    auto panel = open(window_text("gauge00=rangereadout!rangereadout, 0, 0\ngauge01=tankvalve!tankvalve, 300, 0\n"));
    panel->frame();
    // The start value comes from the answers table, before a click has changed it.
    EXPECT_EQ(panel->host_variable("dme_selected"), 1.0);
    const struct {
        double x;
        double y;
        const char* variable;
        double expected;
    } clicks[] = {{190.5, 20.5, "dme_selected", 2}, {190.5, 20.5, "dme_selected", 1}, {305.5, 5.5, "fuel_selector", 1}};
    for (const auto& c : clicks) {
        panel->click(c.x, c.y);
        // Read without a frame in between, since the answer to a click is applied at once.
        EXPECT_EQ(panel->host_variable(c.variable), c.expected) << c.variable;
    }
    // An unknown name is an input error and not a variable that reads as 0, so a slip in a name
    // does not pass for a value.
    EXPECT_THROW(panel->host_variable("dme_chosen"), input_error);
}

// ---- The answers table ------------------------------------------------------------------------------------------

struct answers_case {
    // Name, text and expected message. The tables for declarations and recordings use this type as
    // well, each with its own parser.
    const char* name;
    const char* text;
    // The beginning of the message, compared as in the configuration tests.
    const char* error;
};

void PrintTo(const answers_case& c, std::ostream* out)
{
    *out << c.name;
}

// Each row has one bad line and gives the number where it must be reported. For StepNotANumber
// that is 2, since the comment line before it is counted. EventPast32Bits is 2 to the power of 32,
// one more than an event id can hold, so it must be refused and not cut down to 0.
const answers_case ANSWERS_ERRORS[] = {
    {"UnknownAction", "0x1007E turn 0x356 1\n", "answers.txt:1: unknown action 'turn': give add or set"},
    {"UndeclaredName", "0x100FB set dme 1\n", "answers.txt:1: variable dme is not declared"},
    {"WrapBackwards", "0x1007E add 0x356 1 wrap 360 0\n", "answers.txt:1: wrap needs LOW below HIGH"},
    {"WrapOfNoWidth", "0x1007E add 0x356 1 wrap 5 5\n", "answers.txt:1: wrap needs LOW below HIGH"},
    {"WrapWithoutHigh", "0x1007E add 0x356 1 wrap 0\n", "answers.txt:1: the line is 'EVENT add TARGET STEP [wrap LOW HIGH]'"},
    {"StepWithTwoSigns", "0x1007E add 0x356 +-1\n", "answers.txt:1: step '+-1' is not a number"},
    {"StepWithTextAfter", "0x1007E add 0x356 1x\n", "answers.txt:1: step '1x' is not a number"},
    {"StepNotANumber", "# course\n0x1007E add 0x356 up\n", "answers.txt:2: step 'up' is not a number"},
    {"EventTwice", "0x1007E add 0x356 1\n0x1007E add 0x356 -1\n", "answers.txt:2: event 0x1007E is answered twice (first at line 1)"},
    {"NotAnEvent", "course add 0x356 1\n", "answers.txt:1: 'course' is neither 'variable' nor an event id"},
    {"EventWithTextAfter", "0x1007Ex add 0x356 1\n", "answers.txt:1: '0x1007Ex' is neither 'variable' nor an event id"},
    {"EventPast32Bits", "4294967296 add 0x356 1\n", "answers.txt:1: '4294967296' is neither 'variable' nor an event id"},
    {"VariableTwice", "variable a 0\nvariable a 1\n", "answers.txt:2: variable a is declared twice"},
    {"VariableWithoutStart", "variable fuel\n", "answers.txt:1: the line is 'variable NAME START'"},
    {"VariableNameBeginsWithADigit", "variable 9lives 0\n", "answers.txt:1: the line is 'variable NAME START'"},
};

class PanelAnswers : public ::testing::TestWithParam<answers_case> {};

// The parser stops at the first bad line by throwing, so a row checks one message.
TEST_P(PanelAnswers, NameTheBadLine)
{
    const answers_case& c = GetParam();
    try {
        parse_answers(c.text, "answers.txt");
        ADD_FAILURE() << "read; expected " << c.error;
    } catch (const input_error& error) {
        EXPECT_EQ(std::string(error.what()).substr(0, std::strlen(c.error)), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, PanelAnswers, ::testing::ValuesIn(ANSWERS_ERRORS),
                         [](const auto& info) { return std::string(info.param.name); });

// Each form of an event, a token and a step; the line's comment, its words as one note.
TEST(PanelAnswersForms, EventsTokensAndStepsInEveryForm)
{
    // All rows mean the same event and target: 0x1007E is 65662 in decimal and 0x356 is 854. They
    // differ in the spelling of the prefix, the digits and the step's sign.
    const struct {
        const char* line;
        double step;
        // Runs of blanks in a comment shrink to one and those at the ends go, so "course \t knob "
        // must be read as "course knob". Rows without a comment expect an empty note.
        const char* note = "";
    } cases[] = {{"0x1007E add 0x356 1\n", 1}, {"0X1007E add 0X356 1\n", 1}, {"0x1007e add 0x356 1\n", 1},
                 {"65662 add 854 1\n", 1}, {"0x1007E add 0x356 +2\n", 2}, {"0x1007E add 0x356 -0.5\n", -0.5},
                 {"0x1007E add 0x356 1#course \t knob \n", 1, "course knob"}};
    for (const auto& c : cases) {
        const answers_table read = parse_answers(c.line, "answers.txt");
        const key_answer* answer = read.find(0x1007E);
        // Stops the test when the event is not found, as find() then gives a null pointer.
        ASSERT_NE(answer, nullptr) << c.line;
        EXPECT_EQ(answer->target.token, 0x356u) << c.line;
        EXPECT_EQ(answer->amount, c.step) << c.line;
        EXPECT_EQ(answer->note, c.note) << c.line;
    }
}

// ---- What a gauge declares ----------------------------------------------------------------------------------------

TEST(PanelDeclaration, ReadsEachFieldOfVariablesAndEvents)
{
    // Between them the two variables show the spellings that are allowed: a token in hex and in
    // decimal, a dash for no unit, a negative lower end, and a meaning that runs on to the comment
    // sign with its own blanks and commas.
    const gauge_declaration d = parse_declaration(
        "# kind token name unit low high step meaning\n"
        "var   0x51  heading  deg  -180 180 0.5 the heading, magnetic  # a comment\n"
        "var   82    azAZ_09  -    0    1   1   down  # a name of both ends of each range\n"
        "event 0x1007E course_left turn the course left\n",
        "d.txt");
    ASSERT_EQ(d.variables.size(), 2u);
    // Turns a variable into a tuple so that its fields are compared in one step and printed
    // together when they differ.
    const auto fields = [](const declared_variable& v) {
        return std::make_tuple(v.token, v.name, v.unit, v.low, v.high, v.step, v.meaning);
    };
    EXPECT_EQ(fields(d.variables[0]),
              std::make_tuple(0x51u, std::string("heading"), std::string("deg"), -180.0, 180.0, 0.5,
                              std::string("the heading, magnetic")));
    EXPECT_EQ(fields(d.variables[1]),
              std::make_tuple(82u, std::string("azAZ_09"), std::string(), 0.0, 1.0, 1.0, std::string("down")));
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(std::make_tuple(d.events[0].id, d.events[0].name, d.events[0].meaning),
              std::make_tuple(0x1007Eu, std::string("course_left"), std::string("turn the course left")));
    // Looks up by number whatever the spelling: the second variable was written as 82, which is
    // 0x52. The result must be the table's own entry and not a copy.
    EXPECT_EQ(d.variable(0x52), &d.variables[1]);
    EXPECT_EQ(d.event(0x1007E), &d.events[0]);
}

// Duplicates are found by value and not by spelling: 0x51 and 81 are the same token, and 0x1007E
// and 65662 the same event. A range must have a low end below its high end and a step above 0, and
// one message covers both rules.
const answers_case DECLARATION_ERRORS[] = {
    {"NameWithADash", "var 0x51 my-heading deg 0 360 1 heading\n", "d.txt:1: the line is 'var TOKEN NAME UNIT LOW HIGH STEP MEANING'"},
    {"VariableWithoutMeaning", "var 0x51 heading deg 0 360 1\n", "d.txt:1: the line is 'var TOKEN NAME UNIT LOW HIGH STEP MEANING'"},
    {"TokenNotANumber", "var head heading deg 0 360 1 heading\n", "d.txt:1: bad token 'head': give it in hex"},
    {"StepNotFinite", "var 0x51 heading deg 0 360 inf heading\n", "d.txt:1: bad step 'inf': give a number"},
    {"RangeBackwards", "var 0x51 heading deg 360 0 1 heading\n", "d.txt:1: heading: a range runs from low to a higher high"},
    {"RangeOfNoWidth", "var 0x51 heading deg 5 5 1 heading\n", "d.txt:1: heading: a range runs from low to a higher high"},
    {"StepOfZero", "var 0x51 heading deg 0 360 0 heading\n", "d.txt:1: heading: a range runs from low to a higher high"},
    {"TokenTwice", "var 0x51 a - 0 1 1 m\nvar 81 b - 0 1 1 m\n", "d.txt:2: token 0x51 is declared twice"},
    {"EventWithoutMeaning", "event 0x1007E course_left\n", "d.txt:1: the line is 'event EVENT NAME MEANING'"},
    {"EventNameWithADot", "event 0x1007E course.left turn\n", "d.txt:1: the line is 'event EVENT NAME MEANING'"},
    {"EventTwice", "event 0x1007E a turn\nevent 65662 b turn\n", "d.txt:2: event 0x1007E is declared twice"},
    {"UnknownKind", "knob 0x51 heading\n", "d.txt:1: 'knob' begins no line"},
};

class PanelDeclarationErrors : public ::testing::TestWithParam<answers_case> {};

// Works as the answers test does, on the parser for declarations.
TEST_P(PanelDeclarationErrors, NameTheBadLine)
{
    const answers_case& c = GetParam();
    try {
        parse_declaration(c.text, "d.txt");
        ADD_FAILURE() << "read; expected " << c.error;
    } catch (const input_error& error) {
        EXPECT_EQ(std::string(error.what()).substr(0, std::strlen(c.error)), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, PanelDeclarationErrors, ::testing::ValuesIn(DECLARATION_ERRORS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Recorded flights -------------------------------------------------------------------------------------------

// Heading interpolated, the gear in steps, a distance (its token in capitals) with one row left empty.
const char* const FLIGHT = "\xEF\xBB\xBF# a short flight\r\ntime,0x51,0x14C:step,0X1F\n0,10,0,20\n10,30,8000,\n20,30,16383,10\n";

// A time in seconds and what the three columns must give at that moment.
struct moment_case {
    double t;
    double heading;
    double gear;
    double distance;
};

// Follows one recording through time. At 5 the heading is halfway from 10 to 30, so 20; the gear
// is a step column and keeps 0 until its next row. The distance has no value at 10, so it runs
// from 20 at time 0 to 10 at time 20: 20 - 10 x 5 / 20 = 17.5.
TEST(PanelRecording, ValuesAtChosenMoments)
{
    const recording r = parse_recording(FLIGHT, "flight.csv");
    EXPECT_EQ(r.start, 0.0);
    EXPECT_EQ(r.end, 20.0);
    const moment_case moments[] = {
        {-5, 10, 0, 20},          // before the first row: held
        {0, 10, 0, 20},
        {5, 20, 0, 17.5},         // halfway: heading between rows, the gear still up
        {10, 30, 8000, 15},       // the empty distance cell: interpolated between its own values
        {12.5, 30, 8000, 13.75},
        {19.999, 30, 8000, 10.0005},
        {20, 30, 16383, 10},
        {25, 30, 16383, 10},      // after the last row: held
    };
    for (const moment_case& m : moments) {
        // The values come in the order of the columns, with the token as a number, so 0X1F in the
        // header and 0x1F are the same. The first two are exact in binary and compared as such;
        // the distance gets a small tolerance because 10.0005 is not.
        const auto values = r.values_at(m.t);
        ASSERT_EQ(values.size(), 3u);
        EXPECT_EQ(values[0], (std::pair<std::uint32_t, double>{0x51, m.heading})) << "t " << m.t;
        EXPECT_EQ(values[1], (std::pair<std::uint32_t, double>{0x14C, m.gear})) << "t " << m.t;
        EXPECT_NEAR(values[2].second, m.distance, 1e-9) << "t " << m.t;
    }
}

// One frame at the start and one for each full step after it. 60 seconds at 10 a second give 601;
// 0.95 seconds give 9.5 steps, so 9 and the first make 10. A recording of a single row still gives
// one frame.
TEST(PanelRecording, FrameCountForALengthAndRate)
{
    const struct {
        const char* rows;
        double fps;
        int frames;
    } cases[] = {
        {"0,0\n60,0\n", 10, 601},
        {"0,0\n60,0\n", 25, 1501},
        {"0,0\n0.95,0\n", 10, 10},
        {"2,0\n3,0\n", 1, 2},
        {"0,0\n59.99,0\n", 10, 600},
        {"5,0\n", 30, 1},
        {"1.1,0\n1.4,0\n", 10, 4},  // 0.3 s at 10 a second, though (1.4 - 1.1) x 10 comes out a hair under 3
        {"0,0\n0.01,0\n", 240, 3},
    };
    for (const auto& c : cases) {
        // The table gives the data rows alone; the header is put in front here.
        const recording r = parse_recording(std::string("time,0x51\n") + c.rows, "flight.csv");
        EXPECT_EQ(r.frame_count(c.fps), c.frames) << c.rows << " at " << c.fps;
        // The last frame must not lie after the end of the recording. The small allowance is for
        // the same binary rounding that the 0.3 second row is about.
        EXPECT_LE(r.frame_time(c.frames - 1, c.fps), r.end + 1e-9);
    }
}

// Tokens in a header must be written in hex with their prefix: 81 is refused here, though the
// answers table takes decimal tokens. Times must rise from row to row, and a number such as inf
// that can be parsed but is not finite is refused too.
const answers_case RECORDING_ERRORS[] = {
    {"NoTimeColumn", "seconds,0x51\n0,1\n", "flight.csv:1: the header row begins with 'time'"},
    {"NoTokenColumn", "time\n0\n", "flight.csv:1: the header row names no token column"},
    {"TokenNotInHex", "time,81\n0,1\n", "flight.csv:1: column 2 '81' is not a token in hex"},
    {"TokenWithoutItsPrefix", "time,1051\n0,1\n", "flight.csv:1: column 2 '1051' is not a token in hex"},
    {"TokenTwice", "time,0x51,0x51:step\n", "flight.csv:1: token 0x51 has two columns"},
    {"TimeGoesBack", "time,0x51\n1,1\n1,2\n", "flight.csv:3: time 1 does not come after the row before"},
    {"TimeNotANumber", "time,0x51\nsoon,1\n", "flight.csv:2: time 'soon' is not a number of seconds"},
    {"TimeNotFinite", "time,0x51\ninf,1\n", "flight.csv:2: time 'inf' is not a number of seconds"},
    {"NoHeaderRow", "# only a comment\n", "flight.csv: has no header row"},
    {"ValueNotANumber", "time,0x51\n0,fast\n", "flight.csv:2: value 'fast' for 0x51 is not a number"},
    {"ShortRow", "time,0x51,0x1F\n0,1\n", "flight.csv:2: the row has 2 cells; the header has 3"},
    {"ColumnWithoutValues", "time,0x51,0x1F\n0,1,\n", "flight.csv: column 0x1F has no value in any row"},
    {"NoRows", "time,0x51\n", "flight.csv: has no rows after its header"},
};

class PanelRecordingErrors : public ::testing::TestWithParam<answers_case> {};

// The last rows of the table have messages without a line, as the complaint there is about the
// whole file.
TEST_P(PanelRecordingErrors, NameTheBadLine)
{
    const answers_case& c = GetParam();
    try {
        parse_recording(c.text, "flight.csv");
        ADD_FAILURE() << "read; expected " << c.error;
    } catch (const input_error& error) {
        EXPECT_EQ(std::string(error.what()).substr(0, std::strlen(c.error)), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, PanelRecordingErrors, ::testing::ValuesIn(RECORDING_ERRORS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PanelRecordingFile, TheDemoApproachReads)
{
    // Holds the shipped demo to a length between 50 and 90 seconds, which keeps its number of
    // frames within bounds, and shows that the file is read without an error.
    const recording r = read_recording(std::string(GAUGE_SOURCE_DIR) + "/panels/demo/approach.csv");
    EXPECT_GE(r.end - r.start, 50.0);
    EXPECT_LE(r.end - r.start, 90.0);
}

// ---- The panel command ------------------------------------------------------------------------------------------

constexpr int EXIT_CHECK_FAILED = 1;
// The two codes part two situations. A command that could not be carried out because of its
// arguments or files ends with 2 and draws nothing; one that drew its picture although a module
// failed ends with 1.
constexpr int EXIT_USAGE = 2;

std::string demo_panel()
{
    // The demo as built beside the modules, so these tests see the files a user would run.
    return std::string(GAUGE_DIST_DIR) + "/panels/demo/panel.cfg";
}

std::size_t line_count(const std::string& text)
{
    // Counts newline characters, so a last line without one is not counted. Expecting 1 therefore
    // also asks that the message ends its line.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One wrong command line. Rows are kept short: the test adds the panel, the gauges folder and the
// answers table where a row does not name them.
struct command_case {
    const char* name;
    std::vector<std::string> args;  // after "panel"; "@FILE" is a file of the test's folder made from `file`
    // Each "@" argument of a row is written with this same content, so a row can have one kind of
    // file of its own.
    std::string file;
    // May stand anywhere in stderr, because what comes before it is the path of the test's folder.
    const char* message;
};

void PrintTo(const command_case& c, std::ostream* out)
{
    *out << c.name;
}

// Several rows show the order of checks. ScaleZero has an empty panel.cfg and must still complain
// about the scale, so options are checked before the configuration is read. Where a limit is tried
// with a value that is taken, the empty configuration supplies the next error.
// PictureJustTooLarge: 4097 x 2 = 8194 pixels wide. RecordingOfTooManyFrames: 1000 seconds at 240
// give 240000 steps and the first frame.
const command_case COMMAND_ERRORS[] = {
    {"NoConfiguration", {"-o", "x.png"}, "", "panel needs a panel configuration"},
    {"NoOutput", {"@panel.cfg"}, window_text("gauge00=tankvalve!tankvalve, 0, 0\n"), "panel needs an output file"},
    {"BadLine", {"@panel.cfg", "-o", "x.png"}, window_text("gauge00=tankvalve!tankvalve; 0, 0\n"),
     "panel.cfg:5: the gauge line needs FILE!GAUGE, X, Y"},
    {"MissingGaugeFile", {"@panel.cfg", "-o", "x.png"}, window_text("gauge00=nosuch!nosuch, 0, 0\n"),
     "panel.cfg:5: no module file 'nosuch.gau'"},
    {"NoSuchWindow", {"@panel.cfg", "--window", "3", "-o", "x.png"}, window_text("gauge00=tankvalve!tankvalve, 0, 0\n"),
     "panel.cfg: has no [Window03]"},
    {"ScaleZero", {"@panel.cfg", "--scale", "0", "-o", "x.png"}, "", "bad scale '0'"},
    {"UnknownOption", {"@panel.cfg", "--zoom", "2", "-o", "x.png"}, "", "unknown option '--zoom'"},
    {"UndeclaredVariable", {"@panel.cfg", "--set", "fuel=1", "-o", "x.png"}, window_text("gauge00=tankvalve!tankvalve, 0, 0\n"),
     "bad token 'fuel'"},
    {"FpsWithoutRecording", {"@panel.cfg", "--fps", "10", "-o", "x.png"}, "", "--fps goes with --recording"},
    {"FpsPastTheMaximum", {"--recording", "@flight.csv", "--fps", "241", "-o", "frames"}, "time,0x51\n0,1\n1,2\n",
     "bad frame rate '241': give a number above 0, at most 240"},
    {"FramesWithRecording", {"@panel.cfg", "--recording", "r.csv", "--frames", "3", "-o", "frames"}, "",
     "--frames does not go with --recording"},
    {"BadRecording", {"--recording", "@flight.csv", "-o", "frames"}, "time,0x51\n0,1\n0,2\n",
     "flight.csv:3: time 0 does not come after the row before"},
    {"RecordingTooLong", {"--recording", "@flight.csv", "-o", "frames"}, "time,0x51\n0,1\n1e300,2\n",
     "flight.csv: runs from 0 s to 1e+300 s: at 10 frames a second that is 1e+301 frames, more than 100000"},
    {"BadAnswers", {"--answers", "@answers.txt", "-o", "x.png"}, "0x1007E spin 0x356\n",
     "answers.txt:1: the line is 'EVENT add TARGET STEP"},
    {"PictureTooLarge", {"@panel.cfg", "--scale", "16", "-o", "x.png"},
     window_text("gauge00=tankvalve!tankvalve, 0, 0\n", "8000,8000"), "more than this host draws"},
    {"PictureJustTooLarge", {"@panel.cfg", "--scale", "2", "-o", "x.png"},
     window_text("gauge00=tankvalve!tankvalve, 0, 0\n", "4097,4096"), "8194 x 8192 pixels, more than this host draws"},
    // Each limit from both sides: a value taken passes on to the next check, here the configuration's.
    {"ScaleOneAndSixteenTaken", {"@panel.cfg", "--scale", "1", "--scale", "16", "-o", "x.png"}, "",
     "panel.cfg: has no [WindowNN] section"},
    {"ScaleOverSixteen", {"@panel.cfg", "--scale", "17", "-o", "x.png"}, "", "bad scale '17': give a whole number from 1 to 16"},
    {"FramesZeroAndTheMostTaken", {"@panel.cfg", "--frames", "0", "--frames", "100000", "-o", "x.png"}, "",
     "panel.cfg: has no [WindowNN] section"},
    {"FramesOverTheMost", {"@panel.cfg", "--frames", "100001", "-o", "x.png"}, "",
     "bad frame count '100001': give a whole number from 0 to 100000"},
    {"WindowZeroTaken", {"@panel.cfg", "--window", "0", "-o", "x.png"},
     "[Window01]\nsize_mm=100\ngauge00=tankvalve!tankvalve, 0, 0\n", "panel.cfg: has no [Window00]"},
    {"Window9999Taken", {"@panel.cfg", "--window", "9999", "-o", "x.png"}, window_text("gauge00=tankvalve!tankvalve, 0, 0\n"),
     "panel.cfg: has no [Window9999]"},
    {"WindowOver9999", {"@panel.cfg", "--window", "10000", "-o", "x.png"}, "",
     "bad window number '10000': give a whole number from 0 to 9999"},
    {"SetWithoutEquals", {"@panel.cfg", "--set", "0x51", "-o", "x.png"}, "", "--set '0x51' is not T=V"},
    {"SetWithoutTarget", {"@panel.cfg", "--set", "=5", "-o", "x.png"}, "", "--set '=5' is not T=V"},
    {"ClickWithoutComma", {"@panel.cfg", "--click", "5", "-o", "x.png"}, "", "--click '5' is not X,Y"},
    {"FpsZero", {"--recording", "@flight.csv", "--fps", "0", "-o", "frames"}, "time,0x51\n0,1\n",
     "bad frame rate '0': give a number above 0, at most 240"},
    {"FpsNotANumber", {"--recording", "@flight.csv", "--fps", "fast", "-o", "frames"}, "time,0x51\n0,1\n",
     "bad frame rate 'fast'"},
    {"RecordingOfTooManyFrames", {"--recording", "@flight.csv", "--fps", "240", "-o", "frames"}, "time,0x51\n0,0\n1000,1\n",
     "flight.csv: runs from 0 s to 1000 s: at 240 frames a second that is 240001 frames, more than 100000"},
    {"RecordingWithoutFolder", {"--recording", "@flight.csv"}, "time,0x51\n0,1\n",
     "panel needs a folder for the frames: -o FRAMES_DIR"},
    {"FlightgearAddress", {"@panel.cfg", "--flightgear", "fg box:5480", "--map", GAUGE_SOURCE_DIR "/panels/flightgear.map", "-o", "x.png"},
     window_text("gauge00=tankvalve!tankvalve, 0, 0\n"), "--flightgear: 'fg box' is not a host name or an IPv4 address"},
    {"FlightgearMapMissing", {"@panel.cfg", "--flightgear", "127.0.0.1:1", "--map", "/nowhere/fg.map", "-o", "x.png"},
     window_text("gauge00=tankvalve!tankvalve, 0, 0\n"), "no mapping file '/nowhere/fg.map'"},
};

class PanelCommandErrors : public ::testing::TestWithParam<command_case> {};

// Runs the host as a program of its own and looks at its exit code and stderr. A user's mistake
// must cost one readable line and never a second message from a later stage.
TEST_P(PanelCommandErrors, GiveOneLineAndExitCode2)
{
    const command_case& c = GetParam();
    std::vector<std::string> args = {"panel"};
    bool has_config = false;
    for (const std::string& arg : c.args) {
        // The "@" is replaced by the path of a file written for the row. An argument without it is
        // passed on as it is, such as r.csv, which is not created because the options must be
        // refused before it is opened.
        if (arg.starts_with("@")) {
            const std::string name = arg.substr(1);
            args.push_back(work_file(name, c.file));
            has_config = has_config || name.ends_with(".cfg");
        } else {
            args.push_back(arg);
        }
    }
    // Rows about options or recordings get the demo panel, which must stand directly after the
    // subcommand. NoConfiguration is left out by name, as its absence is the point of that row.
    if (!has_config && std::string(c.name) != "NoConfiguration")
        args.insert(args.begin() + 1, demo_panel());
    args.insert(args.end(), {"--gauges", GAUGE_DIST_DIR});
    // The shipped answers table is added unless the row brings its own, as BadAnswers does; giving
    // the option twice would test something else.
    if (std::find(args.begin(), args.end(), "--answers") == args.end())
        args.insert(args.end(), {"--answers", ANSWERS_FILE});
    const test_support::host_run result = test_support::run_host(args);
    EXPECT_EQ(result.exit_code, EXIT_USAGE) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << "stderr: " << result.err;
    // One line exactly: a second one would mean that the command went on after the error or
    // explained it twice.
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Panel, PanelCommandErrors, ::testing::ValuesIn(COMMAND_ERRORS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PanelCommand, DrawsTheDemoPanelAtItsScaleAndAnswersClicks)
{
    const std::string out = test_support::test_work_dir() + "/demo.png";
    // The fuel lever's box starts at 600, 175.
    const test_support::host_run result = test_support::run_host(
        {"panel", demo_panel(), "--gauges", GAUGE_DIST_DIR, "--answers", ANSWERS_FILE, "--scale", "2", "--click", "601,176", "-o", out});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(line_count(result.out), 1u) << result.out;
    // The event line names the gauge, the event, its value, the variable before and after, and the
    // note from the answers table. It is compared from the start of the output.
    EXPECT_EQ(result.out.rfind("gauge03 tankvalve!tankvalve: key event 0x101A6 value 0: fuel_selector 0 -> 1 "
                               "(fuel selector: position 1)", 0), 0u) << result.out;
    const picture drawn = read_png(out);
    EXPECT_EQ(drawn.width, 2 * 760);
    EXPECT_EQ(drawn.height, 2 * 360);
    // The background fills the window: every pixel is opaque.
    for (std::size_t i = 3; i < drawn.rgba.size(); i += 4)
        ASSERT_EQ(drawn.rgba[i], 255) << "pixel " << i / 4;
}

TEST(PanelCommand, MissingBackgroundIsAWarning)
{
    const std::string folder = test_support::test_work_dir();
    // The background is named on the second line of the file, which is where the warning must
    // point.
    const std::string cfg = work_file("panel.cfg", "[Window00]\nfile=gone.bmp\nsize_mm=100,60\ngauge00=tankvalve!tankvalve, 0, 0\n");
    const test_support::host_run result = test_support::run_host(
        {"panel", cfg, "--gauges", GAUGE_DIST_DIR, "--answers", ANSWERS_FILE, "-o", folder + "/out.png"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("panel.cfg:2: background 'gone.bmp' cannot be read (no such file)"), std::string::npos)
        << result.err;
    // The picture is still written in the window's size, so the absent background cost the warning
    // and nothing else.
    EXPECT_EQ(read_png(folder + "/out.png").width, 100);
}

// What most likely is a slip in a command's numbers is run and told on stderr with exit status 0: a variable no gauge
// reads or declares, a click off every gauge or on a gauge where none of its click areas takes it, a gauge placed
// wholly outside its window. What is right runs without a word.
TEST(PanelCommand, WarnsOfWhatReachesNoGauge)
{
    const std::string outside =
        work_file("outside.cfg", "[Window00]\nsize_mm=100,60\ngauge00=tankvalve!tankvalve, 500, 0\n");
    // A panel with no fuel lever, for the last row: fuel_selector belongs to the answers table, so
    // setting it is right even where no gauge uses it.
    const std::string wheels_only =
        work_file("wheels.cfg", "[Window00]\nsize_mm=100,60\ngauge00=wheelstatus!wheelstatus, 0, 0\n");
    // Numbers in the messages can be checked by hand: the demo's compass card stands at 40, 46, so
    // a click at 190, 190 is its pixel 150, 144, a place on the card with no click area.
    const struct {
        std::vector<std::string> args;
        const char* warning;  // nullptr: none
    } cases[] = {
        {{demo_panel(), "--set", "0x2A1=100"}, "warning: --set 0x2A1: no gauge of the window reads or declares it"},
        {{demo_panel(), "--click", "5,5"}, "warning: --click 5,5 reaches no gauge (the window is 760 x 360)"},
        {{demo_panel(), "--click", "190,190"},
         "warning: --click 190,190 reaches gauge00 compasscard at its pixel 150, 144, where none of its click areas "
         "takes it"},
        {{outside}, "outside.cfg:3: gauge00 tankvalve!tankvalve at 500, 0 (25 x 40) lies wholly outside the window "
                    "(100 x 60): it is never seen"},
        {{demo_panel(), "--set", "0x51=90", "--set", "0x356=20", "--click", "601,176"}, nullptr},
        // A variable of the answers table by its name is no token: none to warn of, whichever gauges there are.
        {{wheels_only, "--set", "fuel_selector=1"}, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"panel"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--gauges", GAUGE_DIST_DIR, "--answers", ANSWERS_FILE, "-o",
                                 test_support::test_work_dir() + "/out.png"});
        const test_support::host_run result = test_support::run_host(args);
        // A warning does not change the exit status, unlike an error, which gives 2.
        EXPECT_EQ(result.exit_code, 0) << c.args.back() << ": " << result.err;
        if (c.warning == nullptr) {
            EXPECT_EQ(result.err, "") << c.args.back();
            continue;
        }
        EXPECT_NE(result.err.find(c.warning), std::string::npos) << c.args.back() << ": " << result.err;
        // One slip gives one warning, not one for each frame or each gauge.
        EXPECT_EQ(line_count(result.err), 1u) << result.err;
    }
}

// floor(length x fps) + 1 frames, at the rate given (10 without one, at most 240); clicks after the first frame.
TEST(PanelCommand, ARecordingWritesOneFramePerStep)
{
    // The frame counts follow from the lengths: 2 s at 5 a second are 10 steps and 11 frames, and
    // 0.01 s at 240 are 2.4 steps, cut to 2, and 3 frames.
    const struct {
        const char* fps;  // nullptr: the default
        const char* csv;
        int frames;
        const char* says;
        const char* click;  // on the fuel lever, or nullptr
    } rows[] = {
        {"5", "time,0x51,0x305:step\n0,0,1\n2,90,1\n", 11, "11 frames of 2 s at 5 frames a second in ", nullptr},
        {nullptr, "time,0x51\n0,0\n1,90\n", 11, "11 frames of 1 s at 10 frames a second in ", nullptr},
        {"240", "time,0x51\n0,0\n0.01,90\n", 3, "3 frames of 0.01 s at 240 frames a second in ", nullptr},
        {"10", "time,0x51\n0,0\n0.2,90\n", 3, "3 frames of 0.2 s at 10 frames a second in ", "601,176"},
    };
    int run = 0;
    for (const auto& r : rows) {
        const std::string folder = test_support::test_work_dir() + "/run" + std::to_string(run++);
        // Frames left by an earlier run would let the checks for existing files pass, or make the
        // check for one frame too many fail, so the folder starts absent and the command has to
        // create it.
        std::filesystem::remove_all(host_file_path(folder));
        const std::string flight = work_file("flight.csv", r.csv);
        std::vector<std::string> args = {"panel", demo_panel(), "--gauges", GAUGE_DIST_DIR, "--answers", ANSWERS_FILE,
                                         "--recording", flight, "-o", folder + "/frames"};
        if (r.fps)
            args.insert(args.end(), {"--fps", r.fps});
        if (r.click)
            args.insert(args.end(), {"--click", r.click});
        const test_support::host_run result = test_support::run_host(args);
        ASSERT_EQ(result.exit_code, 0) << r.csv << result.err;
        EXPECT_NE(result.out.find(r.says), std::string::npos) << result.out;
        char name[32];
        for (int i = 0; i < r.frames; ++i) {
            std::snprintf(name, sizeof name, "/frames/frame_%05d.png", i);
            EXPECT_TRUE(std::filesystem::exists(host_file_path(folder + name))) << r.csv << name;
        }
        // Frames are numbered from 0, so the file numbered with the count itself is the first that
        // must not exist.
        std::snprintf(name, sizeof name, "/frames/frame_%05d.png", r.frames);
        EXPECT_FALSE(std::filesystem::exists(host_file_path(folder + name))) << r.csv << name;
        // Reads a frame back by its number. It writes into the shared name buffer, whose earlier
        // content is not needed any more.
        const auto frame = [&](int i) {
            std::snprintf(name, sizeof name, "/frames/frame_%05d.png", i);
            return read_png(folder + name);
        };
        if (r.click) {
            // One click, after the first frame: the lever shows it from the second frame on.
            EXPECT_EQ(line_count(result.out), 2u) << result.out;
            EXPECT_NE(result.out.find("tankvalve!tankvalve: key event 0x101A6"), std::string::npos) << result.out;
            // The lever's box in the demo, 50 x 80 at 600, 175. Comparing this part alone keeps
            // the turning compass card out of the result.
            const picture lever = region(frame(1), 600, 175, 50, 80);
            EXPECT_GT(differing_pixels(frame(0), 600, 175, lever, 8), 100);
            // The third frame must show the lever exactly as the second does, so the click neither
            // wears off nor is given again.
            EXPECT_EQ(differing_pixels(frame(2), 600, 175, lever, 0), 0);
            continue;
        }
        // The card turns with the recorded heading: the first and the last frame differ inside the HSI's box.
        EXPECT_GT(differing_pixels(frame(r.frames - 1), 40, 46, region(frame(0), 40, 46, HSI_WIDTH, HSI_HEIGHT), 8), 1000);
    }
}

// What --set gives and what a click answers, printed one line per key event: a token in hex or decimal or a
// variable of the answers table; a click lands at the gauge pixel whose centre it covers.
TEST(PanelCommand, SetsAndClicksAreAnsweredInTheOutput)
{
    // The box shrinks the gauge to 0.8 of its size. Taking the middle of the window unit, 17.5 x
    // 25 / 20 = 21.9 is pixel 21, inside an area 23 wide, while 18.5 x 25 / 20 = 23.1 is pixel 23,
    // just past it. Without the half, 18 would give pixel 22 and wrongly hit.
    const std::string small = work_file("small.cfg", window_text("gauge00=tankvalve!tankvalve, 0, 0, 20, 32\n"));
    // In the demo the click at 78, 283 is pixel 38, 237 of the compass card at 40, 46, the right
    // half of its course knob. The first row shows the wrap from 359 to 0, the second the token in
    // decimal, and the third an answer that sets the value already there and is still printed.
    const struct {
        std::string config;
        std::vector<std::string> args;
        const char* out;  // the whole output
    } rows[] = {
        {demo_panel(), {"--set", "0x356=359", "--click", "78,283"},
         "gauge00 compasscard!compasscard: key event 0x1007F value 0: 0x356 359 -> 0 (course knob: course up one degree)\n"},
        {demo_panel(), {"--set", "854=10", "--click", "78,283"},
         "gauge00 compasscard!compasscard: key event 0x1007F value 0: 0x356 10 -> 11 (course knob: course up one degree)\n"},
        {demo_panel(), {"--set", "fuel_selector=1", "--click", "601,176"},
         "gauge03 tankvalve!tankvalve: key event 0x101A6 value 0: fuel_selector 1 -> 1 (fuel selector: position 1)\n"},
        // In a box of 20 for its 25 pixels, the lever's click area (23 wide) ends inside window unit 18.
        {small, {"--click", "17,5"},
         "gauge00 tankvalve!tankvalve: key event 0x101A6 value 0: fuel_selector 0 -> 1 (fuel selector: position 1)\n"},
        {small, {"--click", "18,5"}, ""},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = {"panel", r.config, "--gauges", GAUGE_DIST_DIR, "--answers", ANSWERS_FILE,
                                         "-o", test_support::test_work_dir() + "/answered.png"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const test_support::host_run result = test_support::run_host(args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::string out = result.out;
        // The program's output comes through Windows text mode with a carriage return before each
        // newline; they are dropped so that the whole output can be compared with the table.
        std::erase(out, '\r');
        EXPECT_EQ(out, r.out) << r.args[1];
    }
}

// A knob click turns the course at once; the pointer shows it after the next frame, which --frames 1 (the default)
// runs and --frames 0 does not.
TEST(PanelCommand, AClickShowsAfterTheFramesThatFollowIt)
{
    const std::string folder = test_support::test_work_dir();
    std::vector<picture> drawn;
    // The empty list leaves the option out and so tests the default against the two explicit
    // counts.
    for (const std::vector<std::string>& frames : {std::vector<std::string>{}, {"--frames", "1"}, {"--frames", "0"}}) {
        std::vector<std::string> args = {"panel", demo_panel(), "--gauges", GAUGE_DIST_DIR, "--answers", ANSWERS_FILE,
                                         "--set", "0x305=1", "--click", "78,283", "-o", folder + "/knob.png"};
        args.insert(args.end(), frames.begin(), frames.end());
        ASSERT_EQ(test_support::run_host(args).exit_code, 0);
        // Read back at once, because the next run writes to the same file.
        drawn.push_back(read_png(folder + "/knob.png"));
    }
    EXPECT_EQ(drawn[0].rgba, drawn[1].rgba) << "the default is not one frame";
    // The comparison with no frame keeps the first check honest: if the click changed nothing in
    // the picture, the first two would be equal for the wrong reason.
    EXPECT_NE(drawn[0].rgba, drawn[2].rgba) << "the click showed without a frame after it";
}

TEST(PanelCommand, AFailingModuleIsNamedInOneLineAndTheRestIsDrawn)
{
    const std::string folder = test_support::test_work_dir();
    for (const std::string& from : {test_support::fixture("probe_text_overrun.gau"), test_support::dist_module("tankvalve")})
        copy_into(folder, from);
    // The faulty gauge is the second one, on the sixth line of the file, and the message must
    // carry that position after the real path.
    const std::string cfg = work_file("panel.cfg", window_text("gauge00=tankvalve!tankvalve, 0, 0\n"
                                                               "gauge01=probe_text_overrun!probe, 40, 0\n"));
    const test_support::host_run result = test_support::run_host(
        {"panel", cfg, "--gauges", folder, "--answers", ANSWERS_FILE, "-o", folder + "/out.png"});
    // The command finishes its work and still reports trouble through its status, so a script can
    // tell this run from a good one although a picture exists.
    EXPECT_EQ(result.exit_code, EXIT_CHECK_FAILED);
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    EXPECT_EQ(result.err.rfind(cfg + ":6: gauge01 probe_text_overrun!probe: text overrun: ", 0), 0u) << result.err;
    // Shows that the picture was written despite the failure, in the window's full width.
    EXPECT_EQ(read_png(folder + "/out.png").width, 640);
}

TEST(PanelCommand, AModuleThatFaultsOnItsWayOutIsNamedInOneLineAfterTheDrawing)
{
    const std::string folder = test_support::test_work_dir();
    for (const std::string& from :
         {test_support::fixture("module_fault_module_deinit.gau"), test_support::dist_module("tankvalve")})
        copy_into(folder, from);
    const std::string cfg = work_file("panel.cfg", window_text("gauge00=tankvalve!tankvalve, 0, 0\n"
                                                               "gauge01=module_fault_module_deinit!module_fault, 40, 0\n"));
    const test_support::host_run result = test_support::run_host(
        {"panel", cfg, "--gauges", folder, "--answers", ANSWERS_FILE, "-o", folder + "/out.png"});
    // The fault comes when the module is unloaded, after the gauge has run and been drawn without
    // trouble. It must still be told and counted in the exit status, not lost because the work was
    // already done.
    EXPECT_EQ(result.exit_code, EXIT_CHECK_FAILED);
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    // The text is compared up to the address of the faulting code, which differs from run to run;
    // the address written to is fixed by the fixture.
    EXPECT_EQ(result.err.rfind(cfg + ":6: gauge01 module_fault_module_deinit!module_fault: fault: ModuleDeinit "
                                     "faulted: access violation writing 0x10 at ", 0), 0u) << result.err;
    EXPECT_EQ(read_png(folder + "/out.png").width, 640);
}

TEST(PanelCommand, HelpTellsTheOptions)
{
    // Help must succeed without a configuration or an output file, both of which the command
    // otherwise insists on.
    const test_support::host_run result = test_support::run_host({"panel", "--help"});
    EXPECT_EQ(result.exit_code, 0);
    // Looks for the spelling of each option and leaves the wording of the help free. An option
    // added to the command has to be added here to be covered.
    for (const char* option : {"--window", "--gauges", "--answers", "--set", "--click", "--frames", "--night", "--scale",
                               "--recording", "--fps", "-o"})
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

}  // namespace
