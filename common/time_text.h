// UTC wall-clock texts.
#pragma once

#include <string>

namespace brenvik {

// 2026-05-04T09:30:12.345678+00:00; at a whole second the fraction is left
// out. Texts of this form compare chronologically as plain strings.
std::string iso_utc_now();

// 20260504T093012Z, for generated names.
std::string compact_utc_now();

// Seconds from now until the UTC clock has entered its next second, with a
// margin, so that compact_utc_now() read after that wait has moved on.
double seconds_to_next_utc_second();

}  // namespace brenvik
