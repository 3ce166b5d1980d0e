// Bad input, one type for all of it: a file or a line of one, a command's argument, a page's request. Each command
// turns it into its one-line message and the exit status for bad input.
#pragma once

#include <stdexcept>
#include <string>

namespace gauge_host {

// Where a line of an input file is: messages read "FILE:LINE: what is wrong".
struct source_position {
    std::string file;
    int line = 0;
    std::string text() const { return file + ":" + std::to_string(line); }
};

struct input_error : std::runtime_error {
    // What is to blame: a file's text (the message stands alone) or a command's arguments (the message is
    // followed by where to find the command's usage).
    enum class kind { text, argument };

    explicit input_error(const std::string& what, kind of = kind::text, int line = 0)
        : std::runtime_error(what), of(of), line(line)
    {
    }
    // "FILE:LINE: what", or "FILE: what" for a position without a line; for a text without a file name (a page's),
    // "what" alone with its line in `line`.
    input_error(const source_position& at, const std::string& what)
        : std::runtime_error(at.file.empty() ? what : (at.line > 0 ? at.text() : at.file) + ": " + what),
          line(at.line)
    {
    }

    kind of = kind::text;
    int line = 0;  // the line of a text read without a file name (a scenario a page sent), 0 for none
};

// A command's argument it cannot take: "bad scale '0': ...".
inline input_error argument_error(const std::string& what)
{
    return input_error(what, input_error::kind::argument);
}

}  // namespace gauge_host
