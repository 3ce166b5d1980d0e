// Fixed-point text of a single-precision value without the C runtime: byte for byte what a C99 printf writes
// for the same value, widened to double, with a conversion "%W.Pf" or "%0W.Pf" of one-digit width W and a
// precision P of 0 or 1, the forms the readouts use.
#pragma once

#include <cstddef>

// Writes value as format would into text, at most capacity bytes with the NUL (cut short like snprintf; bytes
// after the NUL within the capacity may be written too), and returns the length of the whole text. A format of any
// other form writes "" and returns 0.
std::size_t dme_format(char* text, std::size_t capacity, const char* format, float value);
