// A finite single-precision value is m * 2^e with m below 2^24 and e from -149 to 104. Times 10^precision (at
// most 10) and rounded, it is a whole number: one 32-bit word when e is negative, else at most five base-10^9
// words (the largest has 40 digits). So the text is exact without wide arithmetic or a table of powers.
#include "dme_format.h"

#include <bit>
#include <cstdint>

constexpr std::uint32_t DME_FORMAT_SIGN_BIT = 0x80000000;
constexpr int DME_FORMAT_FRACTION_BITS = 23;
constexpr std::uint32_t DME_FORMAT_FRACTION_MASK = 0x7FFFFF;
constexpr std::uint32_t DME_FORMAT_EXPONENT_ALL_ONES = 0xFF;
constexpr int DME_FORMAT_EXPONENT_BIAS = 127 + DME_FORMAT_FRACTION_BITS;

constexpr std::uint32_t DME_FORMAT_BASE = 1000000000;
constexpr int DME_FORMAT_BASE_DIGITS = 9;
constexpr int DME_FORMAT_MAX_WORDS = 5;
// A word below 10^9 shifted this far still fits 32 bits with its carry.
constexpr int DME_FORMAT_STEP_SHIFT = 2;
constexpr int DME_FORMAT_MAX_SHIFT = 31;
constexpr std::uint32_t DME_FORMAT_HALF = 0x80000000;
// x / 10 == x * ceil(2^35 / 10) >> 35 for every 32-bit x.
constexpr std::uint64_t DME_FORMAT_TENTH_FACTOR = 0xCCCCCCCD;
constexpr int DME_FORMAT_TENTH_SHIFT = 35;

// The longest field: the sign, 39 digits, the point and a decimal; a one-digit width pads less.
constexpr int DME_FORMAT_MAX_FIELD = 42;

struct dme_format_spec {
    int width;
    int precision;
    bool zero_pad;
};

static bool dme_format_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool dme_format_parse(const char* format, dme_format_spec& spec)
{
    if (format[0] != '%')
        return false;
    spec.zero_pad = format[1] == '0';
    const char* f = format + (spec.zero_pad ? 2 : 1);
    if (!dme_format_digit(f[0]) || f[1] != '.' || (f[2] != '0' && f[2] != '1') || f[3] != 'f' || f[4] != '\0')
        return false;
    spec.width = f[0] - '0';
    spec.precision = f[2] - '0';
    return true;
}

// x / 10 by a multiply, which a compiler optimizing for size would otherwise make a slow divide.
static std::uint32_t dme_format_tenth(std::uint32_t x)
{
    return static_cast<std::uint32_t>((std::uint64_t{x} * DME_FORMAT_TENTH_FACTOR) >> DME_FORMAT_TENTH_SHIFT);
}

// words[0] times 2^shift in base-10^9 words, least significant first; returns how many. words[0] must be below
// 2^29, so that an odd shift can begin with one doubling of it alone.
static int dme_format_shift(std::uint32_t (&words)[DME_FORMAT_MAX_WORDS], int shift)
{
    words[0] <<= shift & 1;
    int count = 1;
    for (shift >>= 1; shift > 0; --shift) {
        std::uint32_t carry = 0;
        for (int i = 0; i < count; ++i) {
            const std::uint32_t x = (words[i] << DME_FORMAT_STEP_SHIFT) + carry;
            words[i] = x % DME_FORMAT_BASE;
            carry = x / DME_FORMAT_BASE;
        }
        if (carry != 0)
            words[count++] = carry;
    }
    return count;
}

// The decimal digits of word, at least the given number of them, ending at end; returns where they begin.
static char* dme_format_digits(std::uint32_t word, int least, char* end)
{
    for (; least > 0 || word != 0; --least) {
        const std::uint32_t tens = dme_format_tenth(word);
        *--end = static_cast<char>('0' + (word - tens * 10));
        word = tens;
    }
    return end;
}

// What the C library writes for value, ending at end: rounded to the precision, a half-way case to even, as the
// value's exact binary expansion decides; padded with zeros after the sign or with spaces before it. Returns
// where the field begins.
static char* dme_format_field(const dme_format_spec& spec, float value, char* end)
{
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t biased = (bits >> DME_FORMAT_FRACTION_BITS) & DME_FORMAT_EXPONENT_ALL_ONES;
    const std::uint32_t fraction = bits & DME_FORMAT_FRACTION_MASK;
    bool negative = (bits & DME_FORMAT_SIGN_BIT) != 0;
    bool zero_pad = spec.zero_pad;
    char* first = end;

    if (biased == DME_FORMAT_EXPONENT_ALL_ONES) {
        // Infinity keeps its sign, a NaN of any sign or payload is plain "nan"; neither is padded with zeros.
        const char* word = fraction == 0 ? "inf" : "nan";
        first -= 3;
        for (int i = 0; i < 3; ++i)
            first[i] = word[i];
        negative = negative && fraction == 0;
        zero_pad = false;
    } else {
        // The value times 10^precision as a whole number, below 2^28 before the binary exponent is applied.
        const std::uint32_t mantissa = fraction | (biased != 0 ? DME_FORMAT_FRACTION_MASK + 1 : 0);
        const int exponent = static_cast<int>(biased != 0 ? biased : 1) - DME_FORMAT_EXPONENT_BIAS;
        std::uint32_t words[DME_FORMAT_MAX_WORDS];
        words[0] = mantissa * (1 + 9 * spec.precision);  // 10^precision, for a precision of 0 or 1
        int count = 1;
        if (exponent < 0) {
            // Under half of the last place from a shift of 29 on: a shift of 31 gives what any greater one would.
            const int shift = exponent < -DME_FORMAT_MAX_SHIFT ? DME_FORMAT_MAX_SHIFT : -exponent;
            // The bits shifted out, as a fraction of the last place in a 32-bit word.
            const std::uint32_t rest = words[0] << (32 - shift);
            words[0] >>= shift;
            // Up when above half, or at half when odd: to even.
            if ((rest | (words[0] & 1)) > DME_FORMAT_HALF)
                ++words[0];
        } else {
            count = dme_format_shift(words, exponent);
        }
        // Every word below the top one has all its nine digits; the top one gives at least one digit before the
        // point. The last digit then moves past the point.
        first -= spec.precision;
        for (int i = 0; i < count; ++i) {
            const int least = i + 1 < count ? DME_FORMAT_BASE_DIGITS : count > 1 ? 1 : spec.precision + 1;
            first = dme_format_digits(words[i], least, first);
        }
        if (spec.precision != 0) {
            end[-1] = end[-2];
            end[-2] = '.';
        }
    }

    char* const padded = end - spec.width;
    if (zero_pad)
        while (first > padded + (negative ? 1 : 0))
            *--first = '0';
    if (negative)
        *--first = '-';
    while (first > padded)
        *--first = ' ';
    return first;
}

std::size_t dme_format(char* text, std::size_t capacity, const char* format, float value)
{
    char field[DME_FORMAT_MAX_FIELD];
    char* const end = field + sizeof field;
    dme_format_spec spec;
    const char* first = dme_format_parse(format, spec) ? dme_format_field(spec, value, end) : end;
    const std::size_t length = static_cast<std::size_t>(end - first);
    if (capacity == 0)
        return length;
    const std::size_t stored = length < capacity ? length : capacity - 1;
    for (std::size_t i = 0; i < stored; ++i)
        text[i] = first[i];
    text[stored] = '\0';
    return length;
}
