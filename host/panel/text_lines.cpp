// The one reader of outside text's lines.
#include "text_lines.h"

#include <algorithm>

#include "panel_runtime.h"

namespace gauge_host {

namespace {

// Splits bytes from a file or from memory into UTF-8 lines. next() reads from window_, the bytes
// at hand, at offset_, and calls fill() for the next window once that one is used up. The first
// next() goes through begin(), which drops a UTF-8 mark or decodes a whole UTF-16 text and makes
// the reader an in-memory one. The state is kept in members because a line, or a CRLF, may
// straddle two windows.
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::string_view UTF8_MARK = "\xEF\xBB\xBF";
constexpr std::string_view UTF16_LE_MARK = "\xFF\xFE";
constexpr std::string_view UTF16_BE_MARK = "\xFE\xFF";

input_error file_error(const file_problem& problem, const std::string& what, const std::string& path)
{
    if (problem.kind == file_problem::missing)
        return input_error("no " + what + " " + in_quotes(path));
    return input_error(what + " " + in_quotes(path) + " " + problem.what());
}

// UTF-16 code units, either byte order, as UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_of_utf16(std::string_view bytes, bool big_endian, const std::string& name)
{
    if (bytes.size() % 2 != 0)
        throw input_error(source_position{name, 0}, "is UTF-16 text with an odd number of bytes");
    std::wstring units(bytes.size() / 2, L'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto first = static_cast<unsigned char>(bytes[2 * i]);
        const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
        // The bytes were made unsigned so that none above 0x7F sign-extends into the other half.
        // The bytes 00 41 give 0x0041, 'A', in big-endian order.
        units[i] = static_cast<wchar_t>(big_endian ? (first << 8) | second : (second << 8) | first);
    }
    return utf8_text(units);
}

}  // namespace

text_lines::text_lines(const std::string& path, const std::string& what) : name_(path)
{
    try {
        file_ = std::make_unique<file_reader>(path);
    } catch (const file_problem& problem) {
        throw file_error(problem, what, path);
    }
}

text_lines::text_lines(std::string_view text, std::string name) : name_(std::move(name)), memory_(text) {}

text_lines::~text_lines() = default;

bool text_lines::fill()
{
    offset_ = 0;
    if (!file_) {
        window_ = memory_;
        // Memory is handed out as one window; emptying the view makes the next call report the
        // end.
        memory_ = {};
        return !window_.empty();
    }
    // The last read may have shrunk the buffer, so it is grown back before each read. window_
    // points into it, so a refill invalidates the old window.
    buffer_.resize(CHUNK);
    try {
        buffer_.resize(file_->read(buffer_.data(), buffer_.size()));
    } catch (const file_problem& problem) {
        throw input_error(source_position{name_, number_ + 1}, std::string("cannot be read: ") + problem.what());
    }
    window_ = buffer_;
    return !window_.empty();
}

// The byte order mark, read before the first line.
void text_lines::begin()
{
    begun_ = true;
    // A disk file fills its first chunk whole, so a mark is all there.
    if (!fill())
        return;
    if (window_.starts_with(UTF8_MARK)) {
        offset_ = UTF8_MARK.size();
        return;
    }
    const bool big_endian = window_.starts_with(UTF16_BE_MARK);
    if (!big_endian && !window_.starts_with(UTF16_LE_MARK))
        return;
    // Both UTF-16 marks are two bytes, so one size serves either. The bytes are copied because
    // fill() replaces the window.
    std::string bytes(window_.substr(UTF16_LE_MARK.size()));
    while (fill()) {
        bytes.append(window_);
        if (bytes.size() > MAX_UTF16_BYTES)
            throw input_error(source_position{name_, 0},
                              "is UTF-16 text longer than " + std::to_string(MAX_UTF16_BYTES) + " bytes");
    }
    decoded_ = utf8_of_utf16(bytes, big_endian, name_);
    // Without a file, fill() takes its memory branch. The empty window makes next() call it, and
    // decoded_ stays a member because memory_ only views it.
    file_.reset();
    memory_ = decoded_;
    window_ = {};
    offset_ = 0;
}

bool text_lines::next(std::string& line)
{
    if (!begun_)
        begin();
    line.clear();
    bool started = false;
    for (;;) {
        // A last line without a line end is still given, while a final line end adds no empty
        // line: 'a\n' yields just 'a'.
        if (offset_ == window_.size() && !fill()) {
            if (!started)
                return false;
            break;
        }
        // A CR ends its line at once, and an LF after it is dropped here, on the next call, as it
        // may lie in the next window. This comes before started is set, so a text ending in CRLF
        // gives no extra line.
        if (after_cr_) {
            after_cr_ = false;
            if (window_[offset_] == '\n') {
                ++offset_;
                continue;
            }
        }
        started = true;
        const std::size_t end = window_.find_first_of("\r\n", offset_);
        const std::size_t taken = (end == std::string_view::npos ? window_.size() : end) - offset_;
        if (line.size() + taken > MAX_LINE_BYTES)
            throw input_error(source_position{name_, number_ + 1},
                              "the line is longer than " + std::to_string(MAX_LINE_BYTES) + " bytes");
        line.append(window_.substr(offset_, taken));
        if (end == std::string_view::npos) {
            offset_ = window_.size();
            continue;
        }
        after_cr_ = window_[end] == '\r';
        offset_ = end + 1;
        break;
    }
    // Counted before the checks below, so that at() names this line in their errors.
    ++number_;
    if (line.find('\0') != std::string::npos)
        throw input_error(at(), "holds a NUL byte: UTF-16 text without its byte order mark, or not text at all; "
                                "save it as UTF-8");
    if (!is_utf8(line))
        line = decoded_text(line);
    return true;
}

std::string read_text_file(const std::string& path, const char* what)
{
    text_lines in(path, what);
    std::string text;
    for (std::string line; in.next(line);)
        text += line + '\n';
    return text;
}

}  // namespace gauge_host
