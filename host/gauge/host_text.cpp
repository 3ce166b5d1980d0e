// The host's small helpers for names and text: ids in hex, Unix paths as Windows opens them, Windows errors, and
// text from outside decoded into the UTF-8 the host keeps all its text in.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gauge_host.h"

namespace gauge_host {

// Converts between the UTF-8 strings used here and the wide strings of the Windows API, and builds
// paths and messages on top of that. Paths go through host_file_path and wide_text just before a
// wide call; results from Windows come back through utf8_text. Text of unknown encoding enters
// through decoded_text, where is_utf8 decides whether the bytes are kept or converted from the
// ANSI code page. The functions share no state and can be called in any order.
std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string windows_error(std::uint32_t code)
{
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    // The number comes first and stands alone when Windows has no text for the code; otherwise the
    // system's words follow after a colon, without their trailing line break.
    std::string message = "error " + std::to_string(code);
    if (length != 0 && text != nullptr) {
        const std::string utf8 = utf8_text(std::wstring_view(text, length));
        std::string_view said(utf8);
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
    // Only an absolute Unix path gets the drive: /home/a.gau becomes Z:\home\a.gau, while
    // sub/a.gau becomes sub\a.gau.
    std::string converted = !path.empty() && path[0] == '/' ? "Z:" + path : path;
    for (char& c : converted)
        if (c == '/')
            c = '\\';
    return converted;
}

std::wstring windows_path(const std::string& path)
{
    return wide_text(host_file_path(path));
}

bool file_exists(const std::string& path)
{
    std::FILE* f = _wfopen(windows_path(path).c_str(), L"rb");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

std::string beside_module(const std::string& module_path, const std::string& ending)
{
    // npos + 1 wraps to 0. The search for the dot starts at the name, so dots in folders don't
    // count, and it stops at the first: C:\g.d\probe.v2.gau with .lines.txt gives
    // C:\g.d\probe.lines.txt. A name without a dot is kept whole.
    const std::size_t name = module_path.find_last_of("\\/") + 1;  // 0 when there is no folder
    return module_path.substr(0, module_path.find('.', name)) + ending;
}

std::vector<std::string> program_arguments()
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; wide != nullptr && i < count; ++i)
        out.push_back(utf8_text(wide[i]));
    LocalFree(wide);
    return out;
}

std::string program_path()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        // A path that does not fit is cut and reported as the full buffer size, so only a smaller
        // length proves it complete; otherwise the buffer doubles, from 260 to 520 and on.
        if (length < path.size())
            return utf8_text(std::wstring_view(path.data(), length));
        path.resize(path.size() * 2);
    }
}

std::string beside_program(const std::string& file)
{
    const std::string folder = program_path();
    if (folder.empty())
        return file;
    return folder.substr(0, folder.find_last_of("\\/") + 1) + file;
}

std::wstring wide_text(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX));
    // The first call measures and the second fills. Passing an explicit size means no terminator
    // is needed in the view or counted in the result.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string utf8_text(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    const int size = static_cast<int>(std::min<std::size_t>(wide.size(), INT_MAX));
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

bool is_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The sequence's length and the range of its second byte, which rules out overlong forms, surrogates and
        // code points past U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Leads 0xC0 and 0xC1 are left out because they could only spell code points below 0x80,
        // which take one byte.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 80 80 would spell U+0000 in three bytes, so after E0 the second byte starts at
            // A0; ED A0 80 would be the surrogate U+D800, so after ED it ends at 9F.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // After F0 a second byte below 90 would spell a code point under U+10000, which fits
            // three bytes; F4 90 80 80 would be U+110000.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is refused, which also keeps the loop below
        // inside the view.
        if (bytes.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
                return false;
        }
        i += length;
    }
    return true;
}

// Plain ASCII and empty input pass as UTF-8 and are returned unchanged. A lone byte E9 fails,
// since it announces three bytes, and is read in the ANSI code page; under code page 1252 it
// becomes é, stored as C3 A9.
std::string decoded_text(std::string_view bytes)
{
    if (is_utf8(bytes))
        return std::string(bytes);
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int length = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, wide.data(), length);
    return utf8_text(wide);
}

// The result is a view into the caller's text, which has to outlive it. For "aéb" (61 C3 A9 62)
// and most 2, the count reaches 2 at C3, A9 is skipped, and 62 ends the cut after three bytes.
std::string_view first_characters(std::string_view text, std::size_t most)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte but a UTF-8 continuation byte (10xxxxxx).
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == most)
            return text.substr(0, i);
    }
    return text;
}

}  // namespace gauge_host
