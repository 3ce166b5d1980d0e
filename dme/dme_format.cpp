// A finite single-precision value is m * 2^e with m below 2^24 and e from -149 to 104. Times 10^precision (at
// most 10) and rounded, it is a whole number: one 32-bit word when e is negative, else at most five base-10^9
// words (the largest has 40 digits). So the text is exact without wide arithmetic or a table of powers.
#include "dme_format.h"

#include <bit>
#include <cstdint>
#include <cstring>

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

constexpr int DME_FORMAT_MAX_PAD = 8;
constexpr std::size_t DME_FORMAT_CHUNK = 8;
constexpr std::uint64_t DME_FORMAT_SPACES = 0x2020202020202020;
constexpr std::uint64_t DME_FORMAT_ZEROS = 0x3030303030303030;

struct dme_format_form {
    int width;
    int precision;
    bool zero_pad;
};

static bool dme_format_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool dme_format_parse(const char* format, dme_format_form& form)
{
    if (format[0] != '%')
        return false;
    form.zero_pad = format[1] == '0';
    const char* f = format + (form.zero_pad ? 2 : 1);
    if (!dme_format_digit(f[0]) || f[1] != '.' || (f[2] != '0' && f[2] != '1') || f[3] != 'f' || f[4] != '\0')
        return false;
    form.width = f[0] - '0';
    form.precision = f[2] - '0';
    return true;
}

// x / 10 by a multiply, which a compiler optimizing for size would otherwise make a slow divide.
static std::uint32_t dme_format_tenth(std::uint32_t x)
{
    return static_cast<std::uint32_t>((std::uint64_t{x} * DME_FORMAT_TENTH_FACTOR) >> DME_FORMAT_TENTH_SHIFT);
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

// The digits of scaled * 2^exponent, a whole number of up to 40 digits, ending at end; returns where they begin.
// It is built by doubling in base-10^9 words, least significant first; scaled must be below 2^29, so that an odd
// exponent can begin with one doubling of it alone. Rare, for values from 2^23 on.
[[gnu::noinline]] static char* dme_format_large(std::uint32_t scaled, int exponent, char* end)
{
    std::uint32_t words[DME_FORMAT_MAX_WORDS] = {scaled << (exponent & 1)};
    int top = 0;
    for (exponent >>= 1; exponent > 0; --exponent) {
        std::uint32_t carry = 0;
        for (int i = 0; i <= top; ++i) {
            const std::uint32_t x = (words[i] << DME_FORMAT_STEP_SHIFT) + carry;
            words[i] = x % DME_FORMAT_BASE;
            carry = x / DME_FORMAT_BASE;
        }
        if (carry != 0)
            words[++top] = carry;
    }
    // Every word below the top one has all its nine digits.
    for (int i = 0; i < top; ++i)
        end = dme_format_digits(words[i], DME_FORMAT_BASE_DIGITS, end);
    return dme_format_digits(words[top], 1, end);
}

// What the C library writes for value, ending at end: rounded to the precision, a half-way case to even, as the
// value's exact binary expansion decides; padded with zeros after the sign or with spaces before it. Returns
// where the field begins.
static char* dme_format_field(const dme_format_form& form, float value, char* end)
{
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t biased = (bits >> DME_FORMAT_FRACTION_BITS) & DME_FORMAT_EXPONENT_ALL_ONES;
    const std::uint32_t fraction = bits & DME_FORMAT_FRACTION_MASK;
    bool negative = (bits & DME_FORMAT_SIGN_BIT) != 0;
    bool zero_pad = form.zero_pad;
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
        std::uint32_t whole = mantissa * (1 + 9 * form.precision);  // 10^precision, for a precision of 0 or 1
        // Room for the point, which the last digit then moves past.
        first -= form.precision;
        if (exponent < 0) {
            // Under half of the last place from a shift of 29 on: a shift of 31 gives what any greater one would.
            const int shift = exponent < -DME_FORMAT_MAX_SHIFT ? DME_FORMAT_MAX_SHIFT : -exponent;
            // The bits shifted out, as a fraction of the last place in a 32-bit word.
            const std::uint32_t rest = whole << (32 - shift);
            whole >>= shift;
            // Up when above half, or at half when odd: to even.
            if ((rest | (whole & 1)) > DME_FORMAT_HALF)
                ++whole;
            // At least one digit before the point.
            first = dme_format_digits(whole, form.precision + 1, first);
        } else {
            first = dme_format_large(whole, exponent, first);
        }
        if (form.precision != 0) {
            end[-1] = end[-2];
            end[-2] = '.';
        }
    }

    // Padding without a loop: the width leaves at most eight places to pad beside a digit.
    const std::uint64_t pad = zero_pad ? DME_FORMAT_ZEROS : DME_FORMAT_SPACES;
    std::memcpy(first - DME_FORMAT_MAX_PAD, &pad, sizeof pad);
    const int missing = form.width - static_cast<int>(end - first) - (negative ? 1 : 0);
    const int padding = missing > 0 ? missing : 0;
    if (zero_pad) {
        first -= padding;
        first[-1] = '-';
    } else {
        first[-1] = negative ? '-' : ' ';
        first -= padding;
    }
    return first - (negative ? 1 : 0);
}

std::size_t dme_format(char* text, std::size_t capacity, const char* format, float value)
{
    // Room for the padding before the field and for eight-byte copies of it, its NUL and zeros after it.
    char field[DME_FORMAT_MAX_PAD + 1 + DME_FORMAT_MAX_FIELD + DME_FORMAT_CHUNK];
    char* const end = field + DME_FORMAT_MAX_PAD + 1 + DME_FORMAT_MAX_FIELD;
    const std::uint64_t zeros = 0;
    std::memcpy(end, &zeros, sizeof zeros);
    dme_format_form form;
    const char* first = dme_format_parse(format, form) ? dme_format_field(form, value, end) : end;
    const std::size_t length = static_cast<std::size_t>(end - first);
    if (capacity == 0)
        return length;
    // Whole chunks while the text's room allows them, with the NUL in the last; then byte by byte.
    std::size_t i = 0;
    for (; i <= length && i + DME_FORMAT_CHUNK <= capacity; i += DME_FORMAT_CHUNK)
        std::memcpy(text + i, first + i, DME_FORMAT_CHUNK);
    if (i <= length) {
        const std::size_t stored = length < capacity ? length : capacity - 1;
        for (; i < stored; ++i)
            text[i] = first[i];
        text[stored] = '\0';
    }
    return length;
}
