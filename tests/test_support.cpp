#include "test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace test_support {

std::vector<std::string> instrument_names()
{
    std::vector<std::string> names;
    for (const instrument& i : INSTRUMENTS)
        names.push_back(i.name);
    return names;
}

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
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    std::vector<unsigned char> state;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER& section = sections[i];
        if ((section.Characteristics & IMAGE_SCN_MEM_WRITE) == 0)
            continue;
        const unsigned char* from = base + section.VirtualAddress;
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
    return std::string(GAUGE_SOURCE_DIR) + "/" + which.folder + "/previews.scenario";
}

std::string test_work_dir()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '.');
    const std::string dir = std::filesystem::path(GAUGE_FIXTURE_DIR).parent_path().generic_string() + "/work/" + name;
    std::filesystem::create_directories(gauge_host::host_file_path(dir));
    return dir;
}

std::string read_text(const std::string& path)
{
    std::string text;
    if (std::FILE* f = std::fopen(gauge_host::host_file_path(path).c_str(), "rb")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            text.append(chunk, got);
        std::fclose(f);
    }
    return text;
}

namespace {

HANDLE inheritable_file(const std::string& path)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(gauge_host::host_file_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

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
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    host_run result;
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    const std::string where = gauge_host::host_file_path(dir);
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, where.c_str(), &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exit_code = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    result.out = read_text(out_file);
    result.err = read_text(err_file);
    return result;
}

namespace {

void write_slot(void** slot, void* value)
{
    DWORD was = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
    *slot = value;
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
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0)
            continue;
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<void**>(base + d->FirstThunk);
        for (std::size_t i = 0; names[i].u1.AddressOfData != 0; ++i) {
            if (IMAGE_SNAP_BY_ORDINAL32(names[i].u1.Ordinal))
                continue;
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0)
                continue;
            slot_ = &slots[i];
            original_ = *slot_;
            write_slot(slot_, replacement);
            return;
        }
    }
}

import_patch::~import_patch()
{
    if (slot_ != nullptr)
        write_slot(slot_, original_);
}

}  // namespace test_support
