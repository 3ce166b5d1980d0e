// Files as the host reads and writes them: a whole file or one chunk after another from a regular file, and files
// written whole or not at all.
#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gauge_host.h"

namespace gauge_host {

// Reads files in bounded steps and writes them through a temporary file that is renamed over the
// target. A file_reader opens its file on construction, and read_whole_file calls read until it
// returns 0, checking the byte limit before and during the loop. A file_replacement is built,
// written to, then committed; the target stays untouched until the move inside commit. Its handle_
// doubles as state: while non-null, the destructor closes it and deletes the temporary.
file_reader::file_reader(const std::string& path)
{
    const std::wstring name = windows_path(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first
    // test a missing path would be reported as a folder.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw file_problem(file_problem::folder, "is a folder");
    handle_ = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        handle_ = nullptr;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
            throw file_problem(file_problem::missing, "does not exist");
        throw file_problem(file_problem::unreadable, windows_error(error));
    }
    // A pipe or a device would read as empty, or without end.
    if (GetFileType(handle_) != FILE_TYPE_DISK) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // closed here.
        CloseHandle(handle_);
        handle_ = nullptr;
        throw file_problem(file_problem::not_regular, "is not a regular file (a pipe or a device)");
    }
    LARGE_INTEGER size;
    if (GetFileSizeEx(handle_, &size))
        size_ = static_cast<std::uint64_t>(size.QuadPart);
}

file_reader::~file_reader()
{
    if (handle_ != nullptr)
        CloseHandle(handle_);
}

std::size_t file_reader::read(char* into, std::size_t most)
{
    DWORD got = 0;
    // The 1 MiB cap also keeps the cast to DWORD from losing high bits; a caller asking for more
    // has to loop.
    const auto asked = static_cast<DWORD>(std::min<std::size_t>(most, 1u << 20));
    if (!ReadFile(handle_, into, asked, &got, nullptr))
        throw file_problem(file_problem::unreadable, windows_error(GetLastError()));
    return got;
}

std::string read_whole_file(const std::string& path, std::uint64_t most)
{
    file_reader in(path);
    if (in.size() > most)
        throw file_problem(file_problem::too_large,
                           "is " + std::to_string(in.size()) + " bytes long, more than " + std::to_string(most));
    std::string data;
    data.reserve(static_cast<std::size_t>(in.size()));
    char chunk[65536];
    for (std::size_t got; (got = in.read(chunk, sizeof chunk)) > 0;) {
        // The file is opened with write sharing and can grow after its size was taken: with most
        // at 100 and growth from 90 to 120 bytes, a first chunk of 120 is refused here.
        if (data.size() + got > most)
            throw file_problem(file_problem::too_large, "is more than " + std::to_string(most) + " bytes long");
        data.append(chunk, got);
    }
    return data;
}

// The process id keeps two processes writing one target apart: a.txt in process 1234 goes to
// a.txt.1234.partial, in the target's own folder.
file_replacement::file_replacement(const std::string& path)
    : path_(path), temporary_(path + "." + std::to_string(GetCurrentProcessId()) + ".partial")
{
    handle_ = CreateFileW(windows_path(temporary_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        handle_ = nullptr;
        throw std::runtime_error("cannot write " + path_ + " (" + windows_error(GetLastError()) + ")");
    }
}

file_replacement::~file_replacement()
{
    if (handle_ == nullptr)
        return;
    CloseHandle(handle_);
    DeleteFileW(windows_path(temporary_).c_str());
}

// Ends in a throw on every path, so callers need no return after it.
void file_replacement::fail(std::uint32_t error)
{
    if (handle_ != nullptr)
        CloseHandle(handle_);
    handle_ = nullptr;
    DeleteFileW(windows_path(temporary_).c_str());
    const bool earlier = GetFileAttributesW(windows_path(path_).c_str()) != INVALID_FILE_ATTRIBUTES;
    throw std::runtime_error("cannot write " + path_ + " (" + windows_error(error) + ")" +
                             (earlier ? "; the file there is left as it was" : ""));
}

void file_replacement::write(std::string_view bytes)
{
    if (handle_ == nullptr)
        throw std::logic_error("file_replacement written after commit");
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        // A write that succeeds with 0 bytes would leave the view unchanged and could loop
        // forever, so it counts as a failure.
        if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr) || written == 0)
            fail(GetLastError());
        bytes.remove_prefix(written);
    }
}

void file_replacement::commit()
{
    if (handle_ == nullptr)
        throw std::logic_error("file_replacement committed twice");
    // Flushed before the move, so the target's name is not given to data still waiting in the
    // cache.
    if (!FlushFileBuffers(handle_))
        fail(GetLastError());
    // The handle was opened without sharing, so the move below would fail while it is open.
    const bool closed = CloseHandle(handle_);
    handle_ = nullptr;
    if (!closed)
        fail(GetLastError());
    if (!MoveFileExW(windows_path(temporary_).c_str(), windows_path(path_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(GetLastError());
}

void write_file_whole(const std::string& path, std::string_view bytes)
{
    file_replacement file(path);
    file.write(bytes);
    file.commit();
}

}  // namespace gauge_host
