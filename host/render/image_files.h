// The TrueType face the string elements are drawn in, and PNG pictures in and out.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace gauge_host {

// A TrueType face, read once per file. Metrics are in the face's own units unless they say pixels.
class type_face {
public:
    // The face in the file (empty: the face the host was built with). Throws std::runtime_error naming the file.
    static const type_face& load(const std::string& path);
    ~type_face();

    // A glyph's coverage, 0 to 255 a pixel, rows top to bottom, placed by its offsets from the pen on the baseline.
    struct glyph {
        std::unique_ptr<unsigned char, void (*)(unsigned char*)> coverage{nullptr, nullptr};
        int width = 0;
        int height = 0;
        int x_offset = 0;
        int y_offset = 0;
        unsigned char at(int x, int y) const { return coverage.get()[y * width + x]; }
    };

    float scale_for_pixel_height(float pixels) const;
    int ascent() const;
    int advance(int codepoint) const;
    int kerning(int codepoint, int next) const;
    // The glyph at `scale`, its pen `shift_x` pixels right of a whole pixel.
    glyph render(int codepoint, float scale, float shift_x) const;

private:
    struct state;
    explicit type_face(std::unique_ptr<state> loaded);
    std::unique_ptr<state> state_;
};

// The bytes of a file. Throws std::runtime_error naming it.
std::vector<unsigned char> read_file(const std::string& path);

}  // namespace gauge_host
