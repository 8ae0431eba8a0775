#include "common/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace brenvik {

size_t format_float_repr(char* out, double value) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (std::isinf(value)) {
        if (value > 0) {
            std::memcpy(out, "inf", 3);
            return 3;
        }
        std::memcpy(out, "-inf", 4);
        return 4;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+16".
    char scientific[kFloatReprMax];
    auto result = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    const char* text = scientific;
    const char* end = result.ptr;
    char* cursor = out;
    if (*text == '-') {
        *cursor++ = '-';
        ++text;
    }
    char digits[kFloatReprMax];
    size_t count = 0;
    for (; *text != 'e'; ++text) {
        if (*text != '.') digits[count++] = *text;
    }
    ++text;  // 'e'
    bool negative_exponent = *text == '-';
    int exponent = 0;
    for (++text; text < end; ++text) exponent = exponent * 10 + (*text - '0');
    if (negative_exponent) exponent = -exponent;
    // Python places the decimal point after `decpt` digits and switches to
    // exponent form when decpt <= -4 or decpt > 16.
    int decpt = exponent + 1;

    if (decpt <= -4 || decpt > 16) {
        *cursor++ = digits[0];
        if (count > 1) {
            *cursor++ = '.';
            std::memcpy(cursor, digits + 1, count - 1);
            cursor += count - 1;
        }
        *cursor++ = 'e';
        *cursor++ = exponent < 0 ? '-' : '+';
        int magnitude = std::abs(exponent);
        if (magnitude < 10) *cursor++ = '0';
        cursor = std::to_chars(cursor, out + kFloatReprMax, magnitude).ptr;
    } else if (decpt <= 0) {
        *cursor++ = '0';
        *cursor++ = '.';
        std::memset(cursor, '0', static_cast<size_t>(-decpt));
        cursor += -decpt;
        std::memcpy(cursor, digits, count);
        cursor += count;
    } else if (static_cast<size_t>(decpt) >= count) {
        std::memcpy(cursor, digits, count);
        cursor += count;
        std::memset(cursor, '0', static_cast<size_t>(decpt) - count);
        cursor += static_cast<size_t>(decpt) - count;
        *cursor++ = '.';
        *cursor++ = '0';
    } else {
        std::memcpy(cursor, digits, static_cast<size_t>(decpt));
        cursor += decpt;
        *cursor++ = '.';
        std::memcpy(cursor, digits + decpt, count - static_cast<size_t>(decpt));
        cursor += count - static_cast<size_t>(decpt);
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
