// The DME's printf-free formatter, built as in the module, held against the C library's own snprintf in the same
// program: the edge values, millions of values over every exponent, cut-short texts, refused formats; and the real
// module's readout texts read back from its records. A long run over every single-precision bit pattern is
// here too, disabled by default (make test-long).
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "dme_format.h"
#include "test_support.h"

using namespace gauge_host;

namespace {

// Distance, speed and time, as the readouts write them.
constexpr const char* FORMATS[] = {"%5.1f", "%03.0f", "%02.0f"};

// Far more than the longest text, so that neither side is ever cut short here.
constexpr std::size_t ROOM = 64;

std::string c_library_text(const char* format, float value)
{
    char text[ROOM];
    std::snprintf(text, sizeof text, format, static_cast<double>(value));
    return text;
}

std::string formatter_text(const char* format, float value)
{
    char text[ROOM];
    dme_format(text, sizeof text, format, value);
    return text;
}

std::string hex(std::uint32_t bits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(bits));
    return text;
}

// Every pattern first + k * stride for k below count, in every format: the mismatches, with the first few named.
struct comparison {
    std::uint64_t mismatches = 0;
    std::string first;
};

comparison compare_patterns(std::uint64_t first, std::uint64_t count, std::uint64_t stride)
{
    comparison result;
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto bits = static_cast<std::uint32_t>(first + k * stride);
        const float value = std::bit_cast<float>(bits);
        for (const char* format : FORMATS) {
            const std::string expected = c_library_text(format, value);
            const std::string text = formatter_text(format, value);
            if (text == expected)
                continue;
            if (++result.mismatches <= 5)
                result.first += hex(bits) + " " + format + ": C library \"" + expected + "\", formatter \"" + text + "\"\n";
        }
    }
    return result;
}

constexpr float FLOAT_INF = std::numeric_limits<float>::infinity();

TEST(DmeFormat, EdgeValuesMatchTheCLibrary)
{
    const std::uint32_t patterns[] = {
        0x00000000, 0x80000000,              // both zeros
        0x00000001, 0x80000001,              // smallest subnormals
        0x007FFFFF, 0x807FFFFF,              // largest subnormals
        0x00800000, 0x80800000,              // smallest normals
        0x7F7FFFFF, 0xFF7FFFFF,              // largest finite values
        0x7F800000, 0xFF800000,              // infinities
        0x7FC00000, 0xFFC00000,              // quiet NaNs of both signs
        0x7F800001, 0xFF800001, 0x7FA00000,  // signalling NaNs, smallest payloads
        0x7FFFFFFF, 0xFFFFFFFF,              // largest payloads
        0x4B000000, 0x4B000001, 0x4B7FFFFF,  // 2^23 and on: no fraction left
        0x4F7FFFFF, 0x4F800000, 0x4F800001,  // about 2^32
        0x3D4CCCCC, 0x3D4CCCCD, 0x3D4CCCCE,  // about 0.05
        0x31000000, 0x30800000, 0x30000000,  // 2^-29, 2^-30, 2^-31: the shifts where everything rounds to zero
    };
    const float values[] = {
        0.25f, 0.75f, -0.25f, 1.25f, 2.75f, 999.25f,  // exact ties at one decimal
        0.5f, 1.5f, 2.5f, 3.5f, 12.5f, 99.5f, 989.5f, -0.5f, -2.5f,  // exact ties at no decimal
        0.05f, 0.15f, 0.35f, 0.45f, 0.95f, 9.95f, 999.95f,  // near ties, decided by the exact value
        std::nextafter(0.5f, 0.0f), std::nextafter(0.5f, 1.0f), std::nextafter(0.25f, 0.0f),
        std::nextafter(0.25f, 1.0f), std::nextafter(2.5f, 3.0f), std::nextafter(0.05f, 0.0f),
        123.45f, 1234.5f, 999.9f, 990.0f, 100.0f, -1.0f, -2.0f, 5.0f, 47.9f, 9.96f, 99.96f,
        1e10f, -1e10f, 1e20f, 1e38f, 16777216.0f, 16777218.0f, 8388607.5f, 4194303.75f,
    };
    auto expect_all_formats = [](float value, const std::string& name) {
        for (const char* format : FORMATS)
            EXPECT_EQ(formatter_text(format, value), c_library_text(format, value)) << name << " with " << format;
    };
    for (std::uint32_t bits : patterns)
        expect_all_formats(std::bit_cast<float>(bits), hex(bits));
    for (float value : values)
        expect_all_formats(value, hex(std::bit_cast<std::uint32_t>(value)));
}

// The same edges spelled out, so that the C library's own behaviour on this toolchain is pinned as well.
TEST(DmeFormat, EdgeTexts)
{
    struct edge {
        float value;
        const char* distance;
        const char* speed;
        const char* time;
    };
    const edge edges[] = {
        {0.0f, "  0.0", "000", "00"},
        {-0.0f, " -0.0", "-00", "-0"},
        {-0.01f, " -0.0", "-00", "-0"},  // the sign of a value that rounds to zero stays
        {FLOAT_INF, "  inf", "inf", "inf"},
        {-FLOAT_INF, " -inf", "-inf", "-inf"},
        {std::bit_cast<float>(0x7FC00000u), "  nan", "nan", "nan"},
        {std::bit_cast<float>(0xFFC00001u), "  nan", "nan", "nan"},  // no sign on a NaN, whatever its payload
        {0.25f, "  0.2", "000", "00"},     // ties to even
        {0.75f, "  0.8", "001", "01"},
        {2.5f, "  2.5", "002", "02"},
        {3.5f, "  3.5", "004", "04"},
        {123.45f, "123.4", "123", "123"},  // 123.449997 once narrowed
        {-2.0f, " -2.0", "-02", "-2"},
        {FLT_MAX, "340282346638528859811704183484516925440.0", "340282346638528859811704183484516925440",
         "340282346638528859811704183484516925440"},
        {-FLT_MAX, "-340282346638528859811704183484516925440.0", "-340282346638528859811704183484516925440",
         "-340282346638528859811704183484516925440"},
        {std::bit_cast<float>(0x00000001u), "  0.0", "000", "00"},
    };
    for (const edge& e : edges) {
        SCOPED_TRACE(hex(std::bit_cast<std::uint32_t>(e.value)));
        const char* const expected[] = {e.distance, e.speed, e.time};
        for (std::size_t f = 0; f < std::size(FORMATS); ++f) {
            EXPECT_EQ(formatter_text(FORMATS[f], e.value), expected[f]) << FORMATS[f];
            EXPECT_EQ(c_library_text(FORMATS[f], e.value), expected[f]) << FORMATS[f] << ", the C library";
        }
    }
}

// Both signs of every exponent, each with its first and last fractions and an odd stride through the rest.
TEST(DmeFormat, ValuesOverEveryExponentMatchTheCLibrary)
{
    constexpr std::uint64_t ENDS = 64;
    constexpr std::uint64_t STRIDE = 2053;  // odd: every low bit pattern turns up
    constexpr std::uint64_t FRACTIONS = 1u << 23;
    std::uint64_t mismatches = 0;
    std::string first;
    for (std::uint64_t sign_and_exponent = 0; sign_and_exponent < 512; ++sign_and_exponent) {
        const std::uint64_t base = sign_and_exponent << 23;
        for (const comparison& c : {compare_patterns(base, ENDS, 1),
                                    compare_patterns(base + FRACTIONS - ENDS, ENDS, 1),
                                    compare_patterns(base + ENDS, (FRACTIONS - 2 * ENDS) / STRIDE, STRIDE)}) {
            mismatches += c.mismatches;
            if (first.size() < 1000)
                first += c.first;
        }
    }
    EXPECT_EQ(mismatches, 0u) << first;
}

// A text that does not fit is cut short as snprintf cuts it, with the same length returned, and nothing is
// written past the capacity.
TEST(DmeFormat, CutShortLikeSnprintf)
{
    constexpr unsigned char UNTOUCHED = 0xA5;
    for (float value : {-FLT_MAX, 123.45f, -2.0f, std::bit_cast<float>(0xFF800000u), 5.0f}) {
        for (const char* format : FORMATS) {
            for (std::size_t capacity = 0; capacity <= 44; ++capacity) {
                SCOPED_TRACE(hex(std::bit_cast<std::uint32_t>(value)) + " " + format + " in " +
                             std::to_string(capacity));
                char expected[ROOM];
                char text[ROOM];
                std::memset(expected, UNTOUCHED, sizeof expected);
                std::memset(text, UNTOUCHED, sizeof text);
                const int expected_length = std::snprintf(expected, capacity, format, static_cast<double>(value));
                const std::size_t length = dme_format(text, capacity, format, value);
                EXPECT_EQ(length, static_cast<std::size_t>(expected_length));
                if (capacity > 0) {
                    EXPECT_STREQ(text, expected);
                }
                for (std::size_t i = capacity; i < sizeof text; ++i)
                    ASSERT_EQ(static_cast<unsigned char>(text[i]), UNTOUCHED) << "written at " << i;
            }
        }
    }
}

TEST(DmeFormat, OtherFormatsWriteNothing)
{
    for (const char* format : {"", "%", "%f", "%5f", "%5.2f", "%5.1g", "%10.1f", "%5.1fx", "5.1f", "%-5.1f", "%+5.1f",
                               "%5.f", "%.1f", "%05.1lf"}) {
        char text[ROOM];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(dme_format(text, sizeof text, format, 1.0f), 0u) << format;
        EXPECT_STREQ(text, "") << format;
    }
}

// The module's own readouts: its texts, read from the buffer whose address the string record holds (+184), are
// what the C library writes for the narrowed value. The values are ones that no limit rule replaces.
TEST(DmeFormat, ModuleReadoutsMatchTheCLibrary)
{
    struct readout {
        std::size_t element;  // in chain order
        std::uint32_t token;
        const char* format;
    };
    const readout readouts[] = {{1, 0x1F, "%5.1f"}, {2, 0x20, "%03.0f"}, {3, 0x176, "%02.0f"}};
    const double values[] = {
        -0.0, -static_cast<double>(FLT_MAX), -DBL_MAX, -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::bit_cast<double>(0xFFF0000000000001ull),  // a signalling NaN with the smallest payload
        0.25, 0.75, 2.5, 12.5, 99.5, 100.0, 0.049999999, 1e-45, -1e-45, -16777218.0, -123456789.0, -2.0,
    };
    simulator sim;
    module dme(test_support::dist_module("rangereadout"));
    instance gauge(dme, sim);
    for (double value : values) {
        SCOPED_TRACE(std::to_string(value));
        for (const readout& r : readouts)
            sim.set_variable(r.token, value);
        ASSERT_NO_THROW(gauge.frame());
        for (const readout& r : readouts) {
            const element& e = gauge[r.element];
            const char* text = reinterpret_cast<const char*>(address(peek<std::uint32_t>(e.record, layout::string::TEXT)));
            const std::string expected = c_library_text(r.format, static_cast<float>(value));
            EXPECT_EQ(std::string(text), expected) << r.format;
            EXPECT_EQ(e.text, expected) << r.format << ", as the host saw it";
        }
    }
}

// Every bit pattern, or the slice DME_FORMAT_SLICE="k/n" of them (k from 0), so that several processes can share
// the run. Minutes of work: make test-long runs it.
TEST(DmeFormatLong, DISABLED_EveryBitPatternMatchesTheCLibrary)
{
    constexpr std::uint64_t PATTERNS = std::uint64_t{1} << 32;
    std::uint64_t slice = 0;
    std::uint64_t slices = 1;
    if (const char* s = std::getenv("DME_FORMAT_SLICE")) {
        unsigned long long k = 0;
        unsigned long long n = 0;
        ASSERT_EQ(std::sscanf(s, "%llu/%llu", &k, &n), 2) << "DME_FORMAT_SLICE is k/n";
        slice = k;
        slices = n;
    }
    ASSERT_LT(slice, slices);
    const std::uint64_t first = PATTERNS * slice / slices;
    const std::uint64_t last = PATTERNS * (slice + 1) / slices;
    const comparison c = compare_patterns(first, last - first, 1);
    std::printf("patterns %s to %s: %llu compared in three formats, %llu mismatches\n", hex(first).c_str(),
                hex(last - 1).c_str(), static_cast<unsigned long long>(last - first),
                static_cast<unsigned long long>(c.mismatches));
    EXPECT_EQ(c.mismatches, 0u) << c.first;
}

}  // namespace
