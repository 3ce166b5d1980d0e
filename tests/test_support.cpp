/*
 * Supports the test suites in three ways: it reads instrument declarations from disk, runs the
 * host program as a child process, and checks the raw records of loaded modules. Declaration text
 * goes from read_text through the word splitter into an instrument, and bad lines are gathered as
 * error strings instead of being thrown. The record checks follow 32-bit addresses inside a
 * module, confirm that a target lies within it before reading there, and report mismatches as test
 * failures. The code that reads sections and imports works on the PE image in memory, so the
 * module has to stay loaded meanwhile.
 */
#include "test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

// One line of a declaration: the words before any #, the last column the rest of the line.
std::vector<std::string> declaration_words(const std::string& line, std::size_t columns)
{
    // Without a # find returns npos, and substr then keeps the whole line.
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    // The count is tested before the read, so no word is taken that belongs to the last column.
    // With 4 columns, "event 0x10 START Engine start" gives three single words, and "Engine start"
    // is left whole for the rest.
    for (std::string word; words.size() + 1 < columns && in >> word;)
        words.push_back(word);
    std::string rest;
    std::getline(in >> std::ws, rest);
    // The carriage return matters because read_text opens files in binary mode, so a line from a
    // CRLF file still ends in one.
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
        rest.pop_back();
    // A missing last column adds nothing, so callers detect a short line by comparing the word
    // count with the columns they asked for.
    if (!rest.empty())
        words.push_back(rest);
    return words;
}

// Accepts the text only if stod consumes all of it: "1.5" passes, while "1.5x" stops after 3 of 4
// characters and is refused. Empty or out-of-range text makes stod throw, which also counts as
// refusal. The value may already be overwritten when false is returned.
bool read_number(const std::string& text, double& value)
{
    std::size_t used = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size();
}

bool read_token(const std::string& text, std::uint32_t& value)
{
    // Requires a lower-case 0x and one to eight hex digits. The upper length of 10 keeps the value
    // within 32 bits, and the digit check means stoul below has no reason to throw. For example,
    // "0x1F" gives 31.
    if (text.size() < 3 || text.size() > 10 || text.compare(0, 2, "0x") != 0 ||
        text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
        return false;
    value = static_cast<std::uint32_t>(std::stoul(text.substr(2), nullptr, 16));
    return true;
}

// Fills the instrument's variables and events from its folder, which has to be set beforehand. A
// faulty line adds one message and is skipped, so a single pass collects the errors of the whole
// file.
void read_declaration(instrument& which)
{
    const std::string file = REGISTRY_DIR + "/" + which.folder + "/variables.txt";
    std::istringstream lines(read_text(file));
    // read_text gives the same empty string for a missing and an empty file, hence one message for
    // both. The loop below then has no lines to read.
    if (lines.str().empty())
        which.declaration_errors.push_back(file + ": missing or empty");
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Blank and comment lines are counted too, so the number in a message matches the line in
        // the file.
        ++number;
        const std::string where = file + ":" + std::to_string(number) + ": ";
        // Split in two only to learn the kind; the line is split again below, because a var has 8
        // columns and an event 4.
        const std::vector<std::string> kind = declaration_words(line, 2);
        if (kind.empty())
            continue;
        if (kind[0] == "var") {
            const std::vector<std::string> w = declaration_words(line, 8);
            declared_variable v{};
            // The word count is tested first, so the indexes after it are valid. Values are parsed
            // into a local, and a line that fails halfway leaves nothing in the instrument.
            if (w.size() != 8 || !read_token(w[1], v.token) || !read_number(w[4], v.low) ||
                !read_number(w[5], v.high) || !read_number(w[6], v.step)) {
                which.declaration_errors.push_back(where + "var TOKEN NAME UNIT LOW HIGH STEP MEANING");
                continue;
            }
            v.name = w[2];
            // Columns are separated by white space, so an empty unit cannot be written and a dash
            // takes its place.
            v.unit = w[3] == "-" ? "" : w[3];
            v.meaning = w[7];
            which.variables.push_back(v);
            // Token list and variable list grow together, in file order and with duplicates kept.
            which.reads.push_back(v.token);
        } else if (kind[0] == "event") {
            const std::vector<std::string> w = declaration_words(line, 4);
            declared_event e{};
            if (w.size() != 4 || !read_token(w[1], e.id)) {
                which.declaration_errors.push_back(where + "event EVENT NAME MEANING");
                continue;
            }
            e.name = w[2];
            e.meaning = w[3];
            which.events.push_back(e);
            which.sends.push_back(e.id);
        } else {
            which.declaration_errors.push_back(where + "a line is var or event");
        }
    }
}

}  // namespace

std::vector<instrument> with_declarations(const std::vector<registry_row>& rows)
{
    std::vector<instrument> instruments;
    for (const registry_row& row : rows) {
        // The reference stays valid for the whole pass, since the vector grows again only at the
        // next row.
        instrument& which = instruments.emplace_back();
        which.name = row.name;
        which.folder = row.folder;
        which.width = row.width;
        which.height = row.height;
        which.title = row.title;
        read_declaration(which);
    }
    return instruments;
}

std::vector<std::string> instrument_names()
{
    std::vector<std::string> names;
    for (const instrument& i : INSTRUMENTS)
        names.push_back(i.name);
    return names;
}

// Returns a reference into INSTRUMENTS, not a copy. The name has to match exactly, including case.
const instrument& registered(const std::string& name)
{
    for (const instrument& i : INSTRUMENTS)
        if (i.name == name)
            return i;
    throw std::invalid_argument(name + " is not in instruments.txt");
}

std::string dist_module(const std::string& name)
{
    return std::string(GAUGE_DIST_DIR) + "/" + name + ".gau";
}

std::string fixture(const std::string& file)
{
    return std::string(GAUGE_FIXTURE_DIR) + "/" + file;
}

std::vector<unsigned char> writable_state(const gauge_host::module& m)
{
    const auto* base = static_cast<const unsigned char*>(m.handle());
    // The module handle is the address where the image is loaded, and e_lfanew is the offset from
    // there to the NT headers.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    std::vector<unsigned char> state;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER& section = sections[i];
        if ((section.Characteristics & IMAGE_SCN_MEM_WRITE) == 0)
            continue;
        const unsigned char* from = base + section.VirtualAddress;
        // VirtualSize is the section's size in memory, so zero-initialised data that takes no room
        // in the file is included. Sections are appended in header order, which lets two snapshots
        // of one module be compared byte by byte.
        state.insert(state.end(), from, from + section.Misc.VirtualSize);
    }
    return state;
}

std::vector<bool> hidden_bits(const gauge_host::instance& gauge)
{
    std::vector<bool> bits;
    for (const gauge_host::element& e : gauge.elements())
        bits.push_back(e.hidden());
    return bits;
}

std::string scenario_file(const instrument& which)
{
    return REGISTRY_DIR + "/" + which.folder + "/previews.scenario";
}

std::string test_work_dir()
{
    // GoogleTest returns null here when no test is running, so this has to be called from within a
    // test.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Names of parameterised tests contain slashes, which would create nested folders: suite
    // "All/Gauges" with test "Opens/0" becomes "All.Gauges.Opens.0".
    std::replace(name.begin(), name.end(), '/', '.');
    const std::string dir = std::filesystem::path(GAUGE_FIXTURE_DIR).parent_path().generic_string() + "/work/" + name;
    std::filesystem::create_directories(gauge_host::host_file_path(dir));
    return dir;
}

std::string read_text(const std::string& path)
{
    std::string text;
    if (std::FILE* f = _wfopen(gauge_host::windows_path(path).c_str(), L"rb")) {
        char chunk[4096];
        // fread returns 0 at the end of the file and on an error alike, so bytes read before an
        // error are kept.
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            text.append(chunk, got);
        std::fclose(f);
    }
    return text;
}

namespace {

HANDLE inheritable_file(const std::string& path)
{
    // TRUE makes the handle inheritable; without it the child process could not write to the file.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // CREATE_ALWAYS empties an existing file, so output of an earlier run in the same folder does
    // not mix with this one.
    return CreateFileW(gauge_host::windows_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Starts the host, waits for it and reads its output back from two files in the working folder.
// Each run there overwrites those files, so runs sharing a folder must not overlap; the returned
// strings are independent of them.
host_run run_host(const std::vector<std::string>& args, const std::string& directory)
{
    const std::string dir = directory.empty() ? test_work_dir() : directory;
    const std::string program = gauge_host::host_file_path(std::string(GAUGE_DIST_DIR) + "/gauge_host.exe");
    std::string command = "\"" + program + "\"";
    for (const std::string& arg : args)
        command += " \"" + arg + "\"";
    const std::string out_file = dir + "/stdout.txt";
    const std::string err_file = dir + "/stderr.txt";
    HANDLE out = inheritable_file(out_file);
    HANDLE err = inheritable_file(err_file);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The three standard handles are used only with this flag, and they reach the child because
    // CreateProcessW is told to inherit handles.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    host_run result;
    // The arguments in UTF-16, as the host reads them: any name reaches it as it is.
    std::wstring line = gauge_host::wide_text(command);
    const std::wstring where = gauge_host::windows_path(dir);
    // CreateProcessW may modify the command line it is given, so it gets the string's own writable
    // buffer.
    if (CreateProcessW(gauge_host::wide_text(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       where.c_str(), &startup, &process)) {
        // A host that hangs fails the test here rather than holding it until CTest's timeout.
        constexpr DWORD HOST_RUN_LIMIT_MS = 120000;
        // The exit code is read only once the process has ended; before that Windows would report
        // it as still active. After a timeout exit_code keeps its initial -1.
        if (WaitForSingleObject(process.hProcess, HOST_RUN_LIMIT_MS) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            result.exit_code = static_cast<int>(code);
        } else {
            TerminateProcess(process.hProcess, 1);
            // A non-fatal failure, so the function goes on to close its handles and return
            // whatever the host wrote before it was stopped.
            ADD_FAILURE() << "gauge_host " << (args.empty() ? "" : args[0]) << " ran for more than "
                          << HOST_RUN_LIMIT_MS / 1000 << " s";
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    result.out = read_text(out_file);
    result.err = read_text(err_file);
    return result;
}

// Null becomes 0. The cast keeps the low 32 bits, which is the whole address in a 32-bit process.
std::uint32_t word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

long first_unnamed_nonzero(const std::byte* record, std::size_t size, std::initializer_list<field> named)
{
    // Works on a copy, so the module's record stays untouched. Each named field has to lie within
    // size. With 8 bytes, non-zero at 0 and 5, and the field {0, 4} named, the first is blanked
    // and the result is 5.
    std::vector<std::byte> rest(record, record + size);
    for (const field& f : named)
        std::fill_n(rest.begin() + static_cast<long>(f.offset), f.size, std::byte{0});
    for (std::size_t i = 0; i < size; ++i)
        if (rest[i] != std::byte{0})
            return static_cast<long>(i);
    return -1;
}

// Field mismatches are reported without stopping, so one call shows them all. The walk ends early
// only where a pointer cannot be followed, and the result is then shorter than rows; check its
// size before indexing it.
std::vector<std::byte*> expect_chain(const gauge_host::module& m, std::span<const chain_row> rows)
{
    using gauge_host::address;
    using gauge_host::peek;
    namespace e = offsets::element;
    std::vector<std::byte*> records;
    std::set<std::uint32_t> failure_lists;
    const std::byte* elements_list = address(peek<std::uint32_t>(m.header(), offsets::gauge_header::ELEMENTS_LIST));
    if (!m.contains(elements_list, 4)) {
        ADD_FAILURE() << "elements_list lies outside the module";
        return records;
    }
    std::byte* record = address(peek<std::uint32_t>(elements_list, 0));
    for (const chain_row& row : rows) {
        SCOPED_TRACE(row.name);
        // The size comes from the expected type, not the one stored in the record, so a wrong type
        // in the module cannot decide how much memory is checked.
        if (record == nullptr || !m.contains(record, offsets::element_size(row.type))) {
            ADD_FAILURE() << "no element record here in the module";
            return records;
        }
        records.push_back(record);
        EXPECT_EQ(peek<std::uint32_t>(record, e::TYPE), row.type);
        EXPECT_EQ(peek<std::uint32_t>(record, e::RESOURCE_ID), row.resource_id) << gauge_host::hex(row.resource_id);
        EXPECT_EQ(peek<std::int32_t>(record, e::POSITION_X), row.x);
        EXPECT_EQ(peek<std::int32_t>(record, e::POSITION_Y), row.y);
        // One eight-byte read checks the whole previous position at once.
        EXPECT_EQ(peek<std::uint64_t>(record, e::PREVIOUS_POSITION), 0u) << "previous_position";
        EXPECT_EQ(peek<std::int32_t>(record, e::OFS_X), row.ofs_x);
        EXPECT_EQ(peek<std::int32_t>(record, e::OFS_Y), row.ofs_y);
        EXPECT_EQ(peek<std::uint32_t>(record, e::GAUGE_HEADER), word(m.header()));
        EXPECT_EQ(peek<std::uint32_t>(record, e::PREVIOUS_ELEMENT), 0u) << "previous_element";
        EXPECT_EQ(peek<std::uint32_t>(record, e::IMAGE_FLAGS), row.image_flags) << gauge_host::hex(row.image_flags);
        EXPECT_EQ(peek<std::uint32_t>(record, e::AIRCRAFT_SPECIAL_INSTRUMENTATION), 0u);
        EXPECT_EQ(peek<std::uint32_t>(record, e::RESERVED), 0u);
        const std::uint32_t failures = peek<std::uint32_t>(record, e::FAILURE_SYSTEMS);
        if (m.contains(address(failures), offsets::FAILURE_RECORD_SIZE)) {
            // No field is named, so every byte of the first failure record has to be zero.
            EXPECT_EQ(first_unnamed_nonzero(address(failures), offsets::FAILURE_RECORD_SIZE, {}), -1)
                << "a failure list holding only its end record";
        } else {
            ADD_FAILURE() << "failure list at " << gauge_host::hex(failures) << " outside the module";
        }
        // The set holds the addresses seen so far; second is false when an earlier element already
        // uses the same list.
        EXPECT_TRUE(failure_lists.insert(failures).second) << "each element has a failure list of its own";

        const std::byte* next = address(peek<std::uint32_t>(record, e::NEXT_ELEMENT));
        // Compares addresses, not contents, so two equal rows are not mistaken for the end of the
        // table.
        if (&row == &rows.back()) {
            EXPECT_EQ(next, nullptr) << "the last element lists another";
            return records;
        }
        if (!m.contains(next, 8)) {
            ADD_FAILURE() << "next_element lies outside the module";
            return records;
        }
        EXPECT_EQ(peek<std::uint32_t>(next, offsets::element_list::SECOND), 0u) << "the list holds exactly one element";
        record = address(peek<std::uint32_t>(next, offsets::element_list::FIRST));
    }
    // Reached only when rows is empty, because the last row returns from inside the loop.
    return records;
}

void expect_mouse_list(const gauge_host::module& m, std::span<const mouse_row> rows)
{
    using gauge_host::address;
    using gauge_host::peek;
    namespace r = offsets::mouse_rect;
    const std::byte* list = address(peek<std::uint32_t>(m.header(), offsets::gauge_header::MOUSE_RECT));
    // Room for all expected records is checked once here, so the loop can read each of them
    // without a further check.
    if (!m.contains(list, r::SIZE * rows.size())) {
        ADD_FAILURE() << "the mouse list does not fit in the module";
        return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const mouse_row& row = rows[i];
        const std::byte* rect = list + r::SIZE * i;
        SCOPED_TRACE("mouse record " + std::to_string(i + 1));
        EXPECT_EQ(peek<std::uint32_t>(rect, r::RECT_TYPE), row.rect_type);
        EXPECT_EQ(peek<std::int32_t>(rect, r::X), row.x);
        EXPECT_EQ(peek<std::int32_t>(rect, r::Y), row.y);
        EXPECT_EQ(peek<std::int32_t>(rect, r::WIDTH), row.width);
        EXPECT_EQ(peek<std::int32_t>(rect, r::HEIGHT), row.height);
        EXPECT_EQ(peek<std::int32_t>(rect, r::CURSOR), row.cursor);
        EXPECT_EQ(peek<std::uint32_t>(rect, r::HELP_ID), 0u) << "help_id";
        EXPECT_EQ(peek<std::uint32_t>(rect, r::MOUSE_FLAGS), row.mouse_flags) << gauge_host::hex(row.mouse_flags);
        EXPECT_EQ(peek<std::uint32_t>(rect, r::EVENT_ID), 0u) << "event_id: the callbacks send their events";
        const std::uint32_t function = peek<std::uint32_t>(rect, r::MOUSE_FUNCTION);
        if (row.callback) {
            EXPECT_TRUE(m.contains(address(function))) << "mouse_function " << gauge_host::hex(function);
        } else {
            EXPECT_EQ(function, 0u) << "mouse_function";
        }
        EXPECT_EQ(peek<std::uint32_t>(rect, r::API_DATA), 0u) << "api_data";
    }
    // The loop looks only at the expected records; this count also catches extra ones that follow
    // them.
    EXPECT_EQ(m.mouse_rects().size(), rows.size()) << "records up to the list's end";
}

void expect_bitmaps(const gauge_host::module& m, std::span<const bitmap_row> rows)
{
    constexpr std::uint16_t LANGUAGE_EN_US = 0x0409;
    std::vector<gauge_host::resource_info> found = m.resources();
    // Both lists are sorted by id, so neither the order in the module nor that of the table
    // matters.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<bitmap_row> expected(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::string found_ids, expected_ids;
    for (const auto& r : found)
        found_ids += gauge_host::hex(r.id) + " ";
    for (const auto& r : expected)
        expected_ids += gauge_host::hex(r.id) + " ";
    // ASSERT leaves the function on a mismatch. Beyond it both lists have the same ids and length,
    // which the shared index below relies on.
    ASSERT_EQ(found_ids, expected_ids) << "bitmap ids";
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE("bitmap " + gauge_host::hex(expected[i].id));
        EXPECT_EQ(found[i].language, LANGUAGE_EN_US);
        EXPECT_EQ(found[i].width, expected[i].width);
        EXPECT_EQ(found[i].height, expected[i].height);
        EXPECT_EQ(found[i].depth, expected[i].depth);
    }
}

namespace {

void write_slot(void** slot, void* value)
{
    DWORD was = 0;
    // The import table may sit on a read-only page, where a plain write would fault. The old
    // protection is saved and put back after the write.
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
    *slot = value;
    // VirtualProtect needs somewhere to store the previous protection, even when it is of no
    // further interest.
    VirtualProtect(slot, sizeof *slot, was, &was);
}

}  // namespace

import_patch::import_patch(const gauge_host::module& m, const char* dll, const char* function, void* replacement)
{
    auto* base = static_cast<unsigned char*>(m.handle());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.Size == 0)
        return;
    // A descriptor with a zero Name ends the table.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
        // DLL names are compared without regard to case, whereas the function name below has to
        // match exactly.
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0)
            continue;
        // The loader overwrites FirstThunk with function addresses, so names are looked up in
        // OriginalFirstThunk. Both arrays run in parallel, and the index of a name is also the
        // index of its slot.
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<void**>(base + d->FirstThunk);
        for (std::size_t i = 0; names[i].u1.AddressOfData != 0; ++i) {
            // An import by ordinal holds a number instead of the offset of a name, so it must be
            // skipped before that offset is followed.
            if (IMAGE_SNAP_BY_ORDINAL32(names[i].u1.Ordinal))
                continue;
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0)
                continue;
            slot_ = &slots[i];
            // Saved before the overwrite, as the destructor has nothing else to restore from.
            original_ = *slot_;
            write_slot(slot_, replacement);
            return;
        }
    }
}

// Writes into the module's image, so the module has to outlive the patch. Two patches of one slot
// must end in reverse order, since the second saved the first one's replacement as its original.
import_patch::~import_patch()
{
    if (slot_ != nullptr)
        write_slot(slot_, original_);
}

}  // namespace test_support
