// Random texts that name things uniquely: temporary files, batch launches.
// No Python.
#pragma once

#include <cstddef>
#include <string>

namespace brenvik {

// `bytes` random bytes as lower-case hex, from the kernel's generator; where
// it has no entropy to give, a text still unique to this process and call.
std::string random_hex(size_t bytes);

}  // namespace brenvik
