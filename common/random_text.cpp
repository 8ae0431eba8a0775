/*
 * Builds hex text from getrandom, eight bytes per call; a short read falls back to mixing the
 * process id, a shared counter and the clock.
 */
#include "common/random_text.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

namespace brenvik {

std::string random_hex(size_t bytes) {
    static std::atomic<unsigned long long> counter{0};
    std::string text;
    text.reserve(2 * bytes);
    for (size_t done = 0; done < bytes; done += sizeof(unsigned long long)) {
        unsigned long long bits = 0;
        if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
            // No entropy to be had: a text still unique to this process and call.
            bits = (static_cast<unsigned long long>(::getpid()) << 40) ^ counter.fetch_add(1) ^
                   static_cast<unsigned long long>(::time(nullptr));
        }
        char chunk[17];
        std::snprintf(chunk, sizeof chunk, "%016llx", bits);
        // Keeps only the bytes still wanted: for bytes=10 the second round appends 2*min(8,2)=4 of
        // its 16 digits, 20 in all.
        text.append(chunk, 2 * std::min(sizeof bits, bytes - done));
    }
    return text;
}

}  // namespace brenvik
