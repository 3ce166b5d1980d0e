// The host's small helpers for names and files: ids in hex, Unix paths as Windows opens them, Windows errors,
// files written whole or not at all.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gauge_host.h"

namespace gauge_host {

std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string windows_error(std::uint32_t code)
{
    char* text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message = "error " + std::to_string(code);
    if (length != 0 && text != nullptr) {
        std::string_view said(text, length);
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' '))
            said.remove_suffix(1);
        std::string words(said);
        // A message such as "Bad EXE format for %1." names its file through an insert nobody fills in here.
        if (const auto insert = words.find("%1"); insert != std::string::npos)
            words.replace(insert, 2, "the file");
        if (!words.empty())
            message += ": " + words;
    }
    LocalFree(text);
    return message;
}

std::string host_file_path(const std::string& path)
{
    std::string converted = !path.empty() && path[0] == '/' ? "Z:" + path : path;
    for (char& c : converted)
        if (c == '/')
            c = '\\';
    return converted;
}

bool file_exists(const std::string& path)
{
    std::FILE* f = std::fopen(host_file_path(path).c_str(), "rb");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

std::string beside_program(const std::string& file)
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return file;
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/") + 1) + file;
}

file_replacement::file_replacement(const std::string& path)
    : path_(path), temporary_(path + "." + std::to_string(GetCurrentProcessId()) + ".partial")
{
    handle_ = CreateFileA(host_file_path(temporary_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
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
    DeleteFileA(host_file_path(temporary_).c_str());
}

void file_replacement::fail(std::uint32_t error)
{
    if (handle_ != nullptr)
        CloseHandle(handle_);
    handle_ = nullptr;
    DeleteFileA(host_file_path(temporary_).c_str());
    const bool earlier = GetFileAttributesA(host_file_path(path_).c_str()) != INVALID_FILE_ATTRIBUTES;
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
        if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr) || written == 0)
            fail(GetLastError());
        bytes.remove_prefix(written);
    }
}

void file_replacement::commit()
{
    if (handle_ == nullptr)
        throw std::logic_error("file_replacement committed twice");
    if (!FlushFileBuffers(handle_))
        fail(GetLastError());
    const bool closed = CloseHandle(handle_);
    handle_ = nullptr;
    if (!closed)
        fail(GetLastError());
    if (!MoveFileExA(host_file_path(temporary_).c_str(), host_file_path(path_).c_str(),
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
