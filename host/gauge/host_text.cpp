// The host's small helpers for names and files: ids in hex, Unix paths as Windows opens them, Windows errors.
#include <windows.h>

#include <cstdio>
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

}  // namespace gauge_host
