// Python's repr() of a float, computed in C++: the shortest text that reads
// back to the same value, always with a fraction or an exponent
// (2.0, 1e-05, 1e+16). Non-finite values give "inf", "-inf" and "nan".
#pragma once

#include <cstddef>
#include <string>

namespace brenvik {

// The longest repr there is, with room to spare.
constexpr size_t kFloatReprMax = 32;

// Writes the repr at `out` (room for kFloatReprMax bytes) and returns its
// length. No allocation.
size_t format_float_repr(char* out, double value);

void append_float_repr(std::string& out, double value);
std::string float_repr(double value);

}  // namespace brenvik
