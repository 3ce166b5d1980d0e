// Outside text as every reader of the host takes it: line ends, byte order marks, UTF-16, the Windows code page,
// and what is refused with which message; then each reader (panel configuration, answers, recording, scenario,
// FlightGear mapping) reading its text in every form alike.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flightgear.h"
#include "panel_runtime.h"
#include "scenario.h"
#include "test_support.h"
#include "text_lines.h"
#include "text_values.h"

namespace {

using gauge_host::input_error;
using gauge_host::text_lines;

std::vector<std::string> lines_of(std::string_view bytes)
{
    text_lines in(bytes, "t.txt");
    std::vector<std::string> out;
    for (std::string line; in.next(line);)
        out.push_back(line);
    return out;
}

std::string write_file(const std::string& name, std::string_view bytes)
{
    const std::string path = test_support::test_work_dir() + "/" + name;
    std::ofstream out(gauge_host::host_file_path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The text in UTF-16, little or big end first, with its byte order mark.
std::string utf16(std::string_view ascii, bool big_endian = false)
{
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii)
        out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
}

struct form_case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

void PrintTo(const form_case& c, std::ostream* out)
{
    *out << c.name;
}

class TextForms : public ::testing::TestWithParam<form_case> {};

// Each form read from memory and from a file, where it comes a chunk at a time.
TEST_P(TextForms, ReadAsTheSameLines)
{
    const form_case& c = GetParam();
    EXPECT_EQ(lines_of(c.bytes), c.lines);
    text_lines file(write_file("form.txt", c.bytes), "text");
    std::vector<std::string> read;
    for (std::string line; file.next(line);)
        read.push_back(line);
    EXPECT_EQ(read, c.lines);
}

const std::string LONG_LINES = std::string(100000, 'a') + "\r\n" + std::string(100000, 'b') + "\r" + "c";

INSTANTIATE_TEST_SUITE_P(
    Text, TextForms,
    ::testing::Values(
        form_case{"LineFeeds", "one\ntwo\n\nfour\n", {"one", "two", "", "four"}},
        form_case{"CarriageReturnsAlone", "one\rtwo\r\rfour\r", {"one", "two", "", "four"}},
        form_case{"CarriageReturnLineFeeds", "one\r\ntwo\r\n\r\nfour", {"one", "two", "", "four"}},
        form_case{"MixedEnds", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        form_case{"Empty", "", {}},
        form_case{"Utf8ByteOrderMark", "\xEF\xBB\xBF" "one\ntwo", {"one", "two"}},
        form_case{"Utf16LittleEndian", utf16("one\r\ntwo"), {"one", "two"}},
        form_case{"Utf16BigEndian", utf16("one\rtwo", true), {"one", "two"}},
        form_case{"Utf8KeptAsItIs", "Tableau \xC3\xA9t\xC3\xA9", {"Tableau \xC3\xA9t\xC3\xA9"}},
        form_case{"Windows1252Decoded", "Tableau \xE9t\xE9\n\x80 5", {"Tableau \xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 5"}},
        form_case{"LinesAcrossChunks", LONG_LINES, {std::string(100000, 'a'), std::string(100000, 'b'), "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct refusal_case {
    const char* name;
    std::string bytes;
    const char* message;  // the start of what the reader says
};

void PrintTo(const refusal_case& c, std::ostream* out)
{
    *out << c.name;
}

class TextRefusals : public ::testing::TestWithParam<refusal_case> {};

TEST_P(TextRefusals, NameTheFileAndTheLine)
{
    const refusal_case& c = GetParam();
    try {
        lines_of(c.bytes);
        ADD_FAILURE() << "read; expected " << c.message;
    } catch (const input_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        EXPECT_LT(std::string(error.what()).size(), 300u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Text, TextRefusals,
    ::testing::Values(
        refusal_case{"Utf16WithoutItsMark", std::string("o\0n\0e\0\n\0", 8),
                     "t.txt:1: holds a NUL byte: UTF-16 text without its byte order mark"},
        refusal_case{"Utf16OfAnOddLength", "\xFF\xFEo\0n", "t.txt: is UTF-16 text with an odd number of bytes"},
        refusal_case{"LineOfSixteenMegabytes", "first\n" + std::string(16 << 20, 'x'),
                     "t.txt:2: the line is longer than 1048576 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes a FIFO with the machine's own mkfifo, which Wine starts as it starts any program; Wine cannot wait for
// such a process, so the FIFO is looked for until it is there.
bool make_fifo(const std::string& path)
{
    std::string command = "/usr/bin/mkfifo " + path;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int tries = 0; tries < 100; ++tries) {
        HANDLE made = CreateFileA(gauge_host::host_file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (made != INVALID_HANDLE_VALUE) {
            CloseHandle(made);
            return true;
        }
        Sleep(50);
    }
    return false;
}

TEST(TextFiles, OnlyARegularFileIsRead)
{
    const std::string dir = test_support::test_work_dir();
    const std::string fifo = dir + "/pipe.cfg";
    DeleteFileA(gauge_host::host_file_path(fifo).c_str());
    ASSERT_TRUE(make_fifo(fifo));
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir + "/absent.cfg", "no panel configuration '" + dir + "/absent.cfg'"},
        {dir, "panel configuration '" + dir + "' is a folder"},
        {fifo, "panel configuration '" + fifo + "' is not a regular file (a pipe or a device)"},
    };
    for (const auto& c : cases) {
        try {
            gauge_host::read_panel_config(c.path);
            ADD_FAILURE() << c.path << " read";
        } catch (const input_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// UTF-16 text, decoded whole, is taken up to 64 MiB after its mark (this one then holds too long a line) and
// refused past that before it is decoded.
TEST(TextFiles, Utf16TextIsTakenUpTo64MiB)
{
    constexpr std::uintmax_t MOST = std::uintmax_t{64} << 20;
    const std::string path = write_file("large.txt", "\xFF\xFE");
    for (const auto& [size, message] : {std::pair<std::uintmax_t, std::string>{MOST, ":1: the line is longer than 1048576 bytes"},
                                        {MOST + 1, ": is UTF-16 text longer than 67108864 bytes"}}) {
        std::filesystem::resize_file(gauge_host::host_file_path(path), 2 + size);
        try {
            text_lines in(path, "text");
            for (std::string line; in.next(line);) {
            }
            ADD_FAILURE() << size << " bytes read";
        } catch (const input_error& error) {
            EXPECT_EQ(std::string(error.what()), path + message);
        }
    }
    std::filesystem::remove(gauge_host::host_file_path(path));
}

TEST(TextMessages, QuoteAtMost200CharactersOfALine)
{
    // A bad line of 300,000 characters, accented so that a cut inside a character would show.
    std::string line;
    for (int i = 0; i < 100000; ++i)
        line += "\xC3\xA9x";
    try {
        gauge_host::parse_panel_config("[Window00]\nsize_mm=10\n" + line + "\n", "p.cfg");
        ADD_FAILURE() << "read";
    } catch (const input_error& error) {
        std::string expected = "p.cfg:3: '";
        for (int i = 0; i < 100; ++i)
            expected += "\xC3\xA9x";
        expected += "...' is neither KEY=VALUE nor a [SECTION]";
        EXPECT_EQ(error.what(), expected);
    }
}

// A whole number is taken from its low end to its high end, both included, written as a whole; an option is a dash
// and something after it.
TEST(TextValues, WholeNumbersWithinTheirEndsAndOptionsByTheirDash)
{
    const struct {
        const char* text;
        std::optional<int> read;
    } wholes[] = {{"1", 1}, {"240", 240}, {"0", std::nullopt}, {"241", std::nullopt}, {"+7", 7}, {"7.0", 7},
                  {"7.5", std::nullopt}, {"seven", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}};
    for (const auto& w : wholes)
        EXPECT_EQ(gauge_host::parse_whole_text(w.text, 1, 240), w.read) << w.text;
    for (const auto& [arg, option] : {std::pair{"-", false}, {"-x", true}, {"--fps", true}, {"x-", false}, {"", false}})
        EXPECT_EQ(gauge_host::is_option(arg), option) << "'" << arg << "'";
}

// Each reader takes its text in every form: the same file with LF ends, then in each other form, reads the same.
struct reader_case {
    const char* name;
    std::string text;  // with LF ends
    std::function<std::string(const std::string& text)> read;  // what was read, written out for comparison
};

std::string config_read(const std::string& text)
{
    const auto c = gauge_host::parse_panel_config(text, "p.cfg");
    std::string out;
    for (const auto& w : c.windows)
        for (const auto& g : w.gauges)
            out += w.title + "|" + std::to_string(w.width) + "|" + g.file + "|" + std::to_string(g.x) + ";";
    return out;
}

std::string answers_read(const std::string& text)
{
    const auto t = gauge_host::parse_answers(text, "a.txt");
    std::string out;
    for (const auto& a : t.answers)
        out += gauge_host::hex(a.event) + " " + a.target.text() + " " + std::to_string(a.amount) + " " + a.note + ";";
    return out;
}

std::string recording_read(const std::string& text)
{
    const auto r = gauge_host::parse_recording(text, "r.csv");
    std::string out = std::to_string(r.start) + ".." + std::to_string(r.end);
    for (const auto& c : r.columns)
        out += ";" + gauge_host::hex(c.token) + " " + std::to_string(c.points.size());
    return out;
}

std::string scenario_read(const std::string& text)
{
    std::string out;
    for (const auto& s : gauge_host::parse_scenario(text))
        out += std::to_string(s.kind) + " " + std::to_string(s.token) + " " + std::to_string(s.frames) + ";";
    return out;
}

std::string mapping_read(const std::string& text)
{
    const auto m = gauge_host::flightgear::parse_mapping(text, "f.map");
    std::string out;
    for (const auto& r : m.reads)
        out += gauge_host::hex(r.token) + " " + r.paths.front() + ";";
    return out;
}

const reader_case READERS[] = {
    {"PanelConfiguration", "[Window Titles]\nWindow00=Main\n\n[Window00]\nsize_mm=100,50\ngauge00=a!a, 1, 2\n",
     config_read},
    {"Answers", "variable fuel 0\n0x1007E add 0x356 -1 wrap 0 360  # course knob, left\n0x101A6 set fuel 1\n",
     answers_read},
    {"Recording", "# a flight\ntime,0x51,0x305:step\n0,0,1\n1,90,0\n", recording_read},
    {"Scenario", "set 0x51 90\nframe 3\n# a comment\nclick 1 2\nrender out.png\n", scenario_read},
    {"FlightgearMapping", "read 0x51 linear /orientation/heading-deg 1 0  # heading\nread 0x305 atleast /bus 20\n",
     mapping_read},
};

std::string with_ends(const std::string& text, const std::string& end)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? end : std::string(1, c);
    return out;
}

TEST(TextReaders, TakeEveryLineEndAByteOrderMarkAndUtf16)
{
    for (const reader_case& r : READERS) {
        const std::string expected = r.read(r.text);
        ASSERT_FALSE(expected.empty()) << r.name;
        const struct {
            const char* form;
            std::string text;
        } forms[] = {
            {"CR", with_ends(r.text, "\r")},
            {"CRLF", with_ends(r.text, "\r\n")},
            {"UTF-8 mark", "\xEF\xBB\xBF" + r.text},
            {"UTF-16", utf16(with_ends(r.text, "\r\n"))},
        };
        for (const auto& f : forms) {
            try {
                EXPECT_EQ(r.read(f.text), expected) << r.name << " with " << f.form;
            } catch (const input_error& error) {
                ADD_FAILURE() << r.name << " with " << f.form << ": " << error.what();
            }
        }
    }
}

}  // namespace
