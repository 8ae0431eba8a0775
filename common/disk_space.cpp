/*
 * Reads the free space of a path's file system through statvfs and does the byte arithmetic that
 * judges a request against it. Sizes are rounded up to whole blocks and summed, and each step
 * saturates at kPastAnyDisk instead of wrapping, so fits_in refuses an overflowed total.
 * space_shortfall turns both figures into refusal text.
 */
#include "common/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

#include "common/os_error.h"

namespace brenvik {
namespace {

// "<n> bytes", and past a KiB its size in the largest binary unit it fills.
std::string amount_text(long long bytes) {
    std::string text = std::to_string(bytes) + " bytes";
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double scaled = static_cast<double>(bytes);
    int unit = -1;
    // Divides by 1024 until the value drops below it, stopping at EiB. For example, 1536 bytes
    // gives unit 0 and " (1.5 KiB)". Below 1024, unit stays -1 and the text has no parenthesis.
    while (scaled >= 1024.0 && unit < 5) {
        scaled /= 1024.0;
        ++unit;
    }
    if (unit < 0) return text;
    char shown[64];
    std::snprintf(shown, sizeof shown, " (%.1f %s)", scaled, kUnits[unit]);
    return text + shown;
}

}  // namespace

DiskSpace disk_space_at(const std::string& path) {
    struct statvfs info;
    int result;
    do {
        result = ::statvfs(path.c_str(), &info);
    } while (result != 0 && errno == EINTR);
    if (result != 0) raise_os_error(errno, path);
    // statvfs counts f_bavail in units of f_frsize, and f_bsize is used when that reads 0; a size
    // that is still not positive becomes 1, so block_bytes is never 0.
    auto block = static_cast<long long>(info.f_frsize > 0 ? info.f_frsize : info.f_bsize);
    if (block <= 0) block = 1;
    long long free_bytes;
    if (__builtin_mul_overflow(info.f_bavail, block, &free_bytes)) free_bytes = kPastAnyDisk;
    return {free_bytes, block};
}

long long whole_blocks(long long bytes, long long block_bytes) {
    // Rounds up. For example, 5000 bytes with a 4096-byte block gives 1 + 1 = 2 blocks, which is
    // 8192 bytes.
    long long blocks = bytes / block_bytes + (bytes % block_bytes != 0 ? 1 : 0);
    long long rounded;
    return __builtin_mul_overflow(blocks, block_bytes, &rounded) ? kPastAnyDisk : rounded;
}

long long added_bytes(long long bytes, long long more) {
    long long sum;
    return __builtin_add_overflow(bytes, more, &sum) ? kPastAnyDisk : sum;
}

bool fits_in(long long needed, long long free_bytes) { return needed < kPastAnyDisk && needed <= free_bytes; }

std::string space_shortfall(long long needed, long long free_bytes) {
    return "at least " + amount_text(needed) + " of disk space, but only " + amount_text(free_bytes) +
           " are free on the working directory's file system";
}

}  // namespace brenvik
