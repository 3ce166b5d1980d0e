// Outside text read one line at a time, the same way by every reader: panel configurations, answers tables,
// recordings, scenarios and the FlightGear mapping, from a file or from a page.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "gauge_host.h"
#include "input_error.h"

namespace gauge_host {

constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;   // a longer line is refused, not held
constexpr std::size_t MAX_UTF16_BYTES = std::size_t{64} << 20;  // UTF-16 text is decoded whole

// The lines of a text, each decoded into UTF-8 and without its line end: LF, CR and CRLF end a line alike. A byte
// order mark is honoured: UTF-8's is dropped, UTF-16's (either order) decodes the text as UTF-16. Without one, a
// line that is valid UTF-8 is taken as it is and any other in the Windows code page. Only the line being read is
// held, so a text of any length reads in little memory. Refused with input_error naming the file and the line: a
// line longer than MAX_LINE_BYTES, a NUL byte (UTF-16 without its mark, or no text at all), and a file that is
// missing, a folder, a pipe or a device.
class text_lines {
public:
    // The file at path; `what` names it in messages ("no panel configuration 'PATH'").
    text_lines(const std::string& path, const std::string& what);
    // Text in memory, which must outlive the reader; name is how messages call it (a file name, or "").
    text_lines(std::string_view text, std::string name);
    ~text_lines();
    text_lines(const text_lines&) = delete;
    text_lines& operator=(const text_lines&) = delete;

    // The next line into `line`; false after the last.
    bool next(std::string& line);
    // The number of the line last given, from 1, and its place for a message.
    int number() const { return number_; }
    source_position at() const { return {name_, number_}; }

private:
    bool fill();
    void begin();

    std::string name_;
    std::unique_ptr<file_reader> file_;
    std::string_view memory_;
    std::string decoded_;  // the whole text, when it came as UTF-16
    std::string buffer_;   // a file's bytes read and not yet split into lines
    std::string_view window_;
    std::size_t offset_ = 0;
    bool begun_ = false;
    bool after_cr_ = false;
    int number_ = 0;
};

}  // namespace gauge_host
