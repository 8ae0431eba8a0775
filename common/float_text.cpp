#include "common/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace brenvik {

namespace {

// A finite value's shortest round-trip digits, without sign or point, and
// the decimal exponent of the first of them.
struct ShortestDigits {
    bool negative = false;
    char digits[kFloatReprMax];
    size_t count = 0;
    int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
    // In scientific form first, e.g. "-1.2345e+16".
    char scientific[kFloatReprMax];
    auto result = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    const char* text = scientific;
    const char* end = result.ptr;
    ShortestDigits shortest;
    if (*text == '-') {
        shortest.negative = true;
        ++text;
    }
    for (; *text != 'e'; ++text) {
        if (*text != '.') shortest.digits[shortest.count++] = *text;
    }
    ++text;  // 'e'
    bool negative_exponent = *text == '-';
    for (++text; text < end; ++text) shortest.exponent = shortest.exponent * 10 + (*text - '0');
    if (negative_exponent) shortest.exponent = -shortest.exponent;
    return shortest;
}

char* put(char* cursor, const char* text, size_t count) {
    std::memcpy(cursor, text, count);
    return cursor + count;
}

char* put_zeros(char* cursor, size_t count) {
    std::memset(cursor, '0', count);
    return cursor + count;
}

// "1.2345e+16", "1e-05": one digit before the point, at least two in the
// exponent.
char* put_exponent_form(char* cursor, char* limit, const ShortestDigits& shortest) {
    *cursor++ = shortest.digits[0];
    if (shortest.count > 1) {
        *cursor++ = '.';
        cursor = put(cursor, shortest.digits + 1, shortest.count - 1);
    }
    *cursor++ = 'e';
    *cursor++ = shortest.exponent < 0 ? '-' : '+';
    int magnitude = std::abs(shortest.exponent);
    if (magnitude < 10) *cursor++ = '0';
    return std::to_chars(cursor, limit, magnitude).ptr;
}

// "0.00123", "1200.0", "12.5": the point after `decpt` digits, always with
// a digit on each side.
char* put_positional_form(char* cursor, const ShortestDigits& shortest, int decpt) {
    const size_t count = shortest.count;
    if (decpt <= 0) {
        cursor = put(cursor, "0.", 2);
        cursor = put_zeros(cursor, static_cast<size_t>(-decpt));
        return put(cursor, shortest.digits, count);
    }
    const auto before_point = static_cast<size_t>(decpt);
    if (before_point >= count) {
        cursor = put(cursor, shortest.digits, count);
        cursor = put_zeros(cursor, before_point - count);
        return put(cursor, ".0", 2);
    }
    cursor = put(cursor, shortest.digits, before_point);
    *cursor++ = '.';
    return put(cursor, shortest.digits + before_point, count - before_point);
}

size_t put_non_finite(char* out, double value) {
    const char* text = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return length;
}

}  // namespace

size_t format_float_repr(char* out, double value) {
    if (!std::isfinite(value)) return put_non_finite(out, value);
    ShortestDigits shortest = shortest_digits(value);
    char* cursor = out;
    if (shortest.negative) *cursor++ = '-';
    // Python places the decimal point after `decpt` digits and switches to
    // exponent form when decpt <= -4 or decpt > 16.
    int decpt = shortest.exponent + 1;
    if (decpt <= -4 || decpt > 16) {
        cursor = put_exponent_form(cursor, out + kFloatReprMax, shortest);
    } else {
        cursor = put_positional_form(cursor, shortest, decpt);
    }
    return static_cast<size_t>(cursor - out);
}

void append_float_repr(std::string& out, double value) {
    char text[kFloatReprMax];
    out.append(text, format_float_repr(text, value));
}

std::string float_repr(double value) {
    std::string out;
    append_float_repr(out, value);
    return out;
}

}  // namespace brenvik
