// nasal_parse FILE...: each Nasal file through FlightGear's own Nasal parser and code generator (SimGear's, from
// Debian's libsimgear-dev), without the simulator: "FILE:LINE: error" for the first fault of each file.
#include <simgear/nasal/nasal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    int failed = 0;
    naContext context = naNewContext();
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) {
            std::printf("%s: cannot be read\n", argv[i]);
            ++failed;
            continue;
        }
        int line = 0;
        const naRef name = naStr_fromdata(naNewString(context), argv[i], static_cast<int>(std::string(argv[i]).size()));
        const naRef code = naParseCode(context, name, 1, text.data(), static_cast<int>(text.size()), &line);
        if (naIsNil(code)) {
            std::printf("%s:%d: %s\n", argv[i], line, naGetError(context));
            ++failed;
        } else {
            std::printf("%s: parsed\n", argv[i]);
        }
    }
    naFreeContext(context);
    return failed == 0 ? 0 : 1;
}
