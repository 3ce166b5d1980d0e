// Text and image files: the string face through stb_truetype, PNG through stb_image and stb_image_write.
#include "image_files.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include <zlib.h>

#include "gauge_host.h"
#include "render.h"

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

namespace gauge_host {

namespace {

// The build's choice of face for the string elements, a seven-segment one standing in for the face they name.
constexpr const char* BUILT_IN_STRING_FACE = GAUGE_STRING_FACE;

// That face beside the program (fonts/, as the Windows package lays it out), else where the build machine keeps it.
std::string built_in_face()
{
    const std::string built = BUILT_IN_STRING_FACE;
    // When the path holds no separator, find_last_of gives npos, and npos + 1 wraps to 0, so the
    // whole name is kept. With one, only the file name remains: "/usr/share/fonts/a.ttf" becomes
    // "fonts/a.ttf".
    const std::string beside = beside_program("fonts/" + built.substr(built.find_last_of("\\/") + 1));
    return file_exists(beside) ? beside : built;
}

// The callback write_png hands to stb_image_write. It appends, so the pieces join in order however
// many calls stb makes; `encoded` must be the std::string given as the context.
void write_chunk(void* encoded, void* data, int size)
{
    static_cast<std::string*>(encoded)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Gives stbtt_FreeBitmap the one-argument shape that the deleter in glyph::coverage needs.
void free_coverage(unsigned char* coverage)
{
    stbtt_FreeBitmap(coverage, nullptr);
}

}  // namespace

// The font info keeps a pointer into `data`, so the bytes must stay unchanged for as long as the
// info is used. Holding both here ties their lifetimes together.
struct type_face::state {
    std::vector<unsigned char> data;
    stbtt_fontinfo info{};
};

type_face::type_face(std::unique_ptr<state> loaded) : state_(std::move(loaded)) {}

// Defined here, where `state` is a complete type, because the unique_ptr to it cannot be destroyed
// with only the header's declaration.
type_face::~type_face() = default;

// Faces stay in the static map until the program ends, and the map owns them through pointers, so
// a returned reference stays valid as more faces load. A failed load throws before anything is
// stored, so a later call tries again.
const type_face& type_face::load(const std::string& path)
{
    static std::map<std::string, std::unique_ptr<type_face>> loaded;
    // Resolved before the lookup, so that an empty path and the built-in face's own path share one
    // entry.
    const std::string file = path.empty() ? built_in_face() : path;
    if (const auto found = loaded.find(file); found != loaded.end())
        return *found->second;
    auto face = std::make_unique<state>();
    face->data = read_file(file);
    // Index 0 is the first face of a collection, or the only one of a plain font file; a negative
    // offset means the bytes are not a font.
    const int offset = stbtt_GetFontOffsetForIndex(face->data.data(), 0);
    if (offset < 0 || stbtt_InitFont(&face->info, face->data.data(), offset) == 0)
        throw std::runtime_error("not a TrueType face: " + file);
    // The constructor is private, out of make_unique's reach, hence the plain new.
    return *(loaded[file] = std::unique_ptr<type_face>(new type_face(std::move(face))));
}

// The height runs from ascent to descent. With an ascent of 800 and a descent of -200, 20 pixels
// give 20 / 1000 = 0.02, and an advance of 500 units is then 10 pixels.
float type_face::scale_for_pixel_height(float pixels) const
{
    return stbtt_ScaleForPixelHeight(&state_->info, pixels);
}

int type_face::ascent() const
{
    int ascent = 0;
    int descent = 0;
    int gap = 0;
    stbtt_GetFontVMetrics(&state_->info, &ascent, &descent, &gap);
    return ascent;
}

int type_face::advance(int codepoint) const
{
    int advance = 0;
    int bearing = 0;
    stbtt_GetCodepointHMetrics(&state_->info, codepoint, &advance, &bearing);
    return advance;
}

// A correction to add to advance(codepoint) when `next` follows; 0 when the face has none for the
// pair.
int type_face::kerning(int codepoint, int next) const
{
    return stbtt_GetCodepointKernAdvance(&state_->info, codepoint, next);
}

type_face::glyph type_face::render(int codepoint, float scale, float shift_x) const
{
    glyph g;
    unsigned char* coverage = stbtt_GetCodepointBitmapSubpixel(&state_->info, scale, scale, shift_x, 0.0f, codepoint,
                                                               &g.width, &g.height, &g.x_offset, &g.y_offset);
    // Sets the deleter along with the pointer, since a fresh glyph has a null one. A glyph with no
    // outline, such as a space, has null coverage and must not be read through at().
    g.coverage = {coverage, free_coverage};
    return g;
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::FILE* file = _wfopen(windows_path(path).c_str(), L"rb");
    if (file == nullptr)
        throw std::runtime_error("cannot read " + path);
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    // A read of 0 bytes ends the loop both at the end of the file and on an error; ferror below
    // tells them apart, and must be asked before the stream is closed.
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        data.insert(data.end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        throw std::runtime_error("cannot read " + path);
    return data;
}

// Encodes in memory first, so a picture that cannot be encoded throws before the file is touched.
void write_png(const std::string& path, const picture& image)
{
    std::string encoded;
    if (stbi_write_png_to_func(write_chunk, &encoded, image.width, image.height, 4, image.rgba.data(),
                               image.width * 4) == 0)
        throw std::runtime_error("cannot write " + path + " (the picture cannot be encoded)");
    write_file_whole(path, encoded);
}

// A PNG for pictures that go out many times a second: each row filtered by its left neighbour and deflated at
// zlib's fastest level, a few milliseconds for a whole panel where stb's writer takes ten times as long.
std::string encode_png(const picture& image)
{
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
    // Each row has one byte more than its pixels, for the filter type PNG puts in front of it.
    std::string raw((row_bytes + 1) * image.height, '\0');
    for (int y = 0; y < image.height && row_bytes > 0; ++y) {
        const std::uint8_t* row = image.at(0, y);
        char* to = &raw[(row_bytes + 1) * y];
        to[0] = 1;  // filter "sub"
        // The difference is taken from the same channel one pixel to the left, or from 0 for the
        // first pixel, and wraps at 256: 4 after 250 is stored as 10, and a decoder gets 250 + 10
        // = 260, which wraps back to 4.
        for (std::size_t i = 0; i < row_bytes; ++i)
            to[1 + i] = static_cast<char>(row[i] - (i >= 4 ? row[i - 4] : 0));
    }
    // The worst case for this input, so the buffer cannot be too small. compress2 takes the size
    // as the capacity and replaces it with the length written, to which the string is then cut.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
        throw std::runtime_error("cannot compress a picture of " + std::to_string(image.width) + " x " +
                                 std::to_string(image.height));
    packed.resize(packed_size);

    std::string out("\x89PNG\r\n\x1a\n", 8);
    // Appends one chunk: length, type, data, checksum, with both numbers high byte first. The
    // length counts the data alone, while the checksum covers type and data, so `start` is taken
    // after the length.
    auto chunk = [&out](const char* type, const std::string& data) {
        const auto length = static_cast<std::uint32_t>(data.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(length >> shift));
        const std::size_t start = out.size();
        out.append(type, 4);
        out.append(data);
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start)));
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(crc >> shift));
    };
    std::string header;
    for (const std::uint32_t v : {static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height)})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back(static_cast<char>(v >> shift));
    // The explicit length is needed because the string holds zero bytes, at which a plain C string
    // would end.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits a sample, RGBA, deflate, adaptive filters, no interlace
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", "");
    return out;
}

picture read_png(const std::string& path)
{
    const std::vector<unsigned char> data = read_file(path);
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 4 asks for RGBA whatever the file holds, so the copy below can count four bytes a
    // pixel; `channels` only reports what the file had.
    unsigned char* pixels =
        stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &width, &height, &channels, 4);
    if (pixels == nullptr)
        throw std::runtime_error("not a PNG picture: " + path);
    picture out{width, height, std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(width) * height * 4)};
    stbi_image_free(pixels);
    return out;
}

}  // namespace gauge_host
