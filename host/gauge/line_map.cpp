// The source line of an address inside a module, from the line map the build puts beside it (NAME.lines.txt,
// tools/line_map.py): rows of a hex module offset, a tab, FILE:LINE ("-" for code without lines), a tab and the
// function ("-" past the code). Each row holds until the next.
#include <cstdlib>
#include <fstream>
#include <string>

#include "host_internal.h"

namespace gauge_host {

std::string source_line(const std::string& image_path, std::uint32_t offset)
{
    std::ifstream map(beside_module(image_path, ".lines.txt"));
    std::string found;
    for (std::string row; std::getline(map, row);) {
        if (row.empty() || row[0] == '#')
            continue;
        const std::size_t first = row.find('\t');
        const std::size_t second = first == std::string::npos ? first : row.find('\t', first + 1);
        if (second == std::string::npos)
            return "";  // not a line map: say nothing rather than something wrong
        char* end = nullptr;
        const unsigned long at = std::strtoul(row.c_str(), &end, 16);
        if (end != row.c_str() + first)
            return "";
        if (at > offset)
            break;
        const std::string where = row.substr(first + 1, second - first - 1);
        const std::string function = row.substr(second + 1);
        found = function == "-" ? "" : where == "-" ? function : where + " (" + function + ")";
    }
    return found;
}

}  // namespace gauge_host
