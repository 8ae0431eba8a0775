// The free space of the file system a path lies on, and the texts that
// refuse a request whose writes would not fit in it. A request is judged by
// what it is known to write before it runs, counted in the file system's
// own blocks, so that a sweep does not fill the disk halfway.
#pragma once

#include <climits>
#include <string>

namespace brenvik {

struct DiskSpace {
    long long free_bytes = 0;   // what an unprivileged writer may still use
    long long block_bytes = 1;  // the unit the file system allots space in
};

// A count of bytes never wraps: a sum or a size past what a long long holds
// stays at this, which no disk holds, so a request that adds up to it is
// refused however small its wrapped figure would have been.
constexpr long long kPastAnyDisk = LLONG_MAX;

// statvfs(2) of `path`; throws OsError naming it on failure.
DiskSpace disk_space_at(const std::string& path);

// `bytes` rounded up to whole blocks of `block_bytes`, at most kPastAnyDisk.
long long whole_blocks(long long bytes, long long block_bytes);

// `bytes + more` (both at least 0), at most kPastAnyDisk.
long long added_bytes(long long bytes, long long more);

// Whether `needed` bytes fit in `free_bytes`: a need of kPastAnyDisk never does.
bool fits_in(long long needed, long long free_bytes);

// "at least <needed> of disk space, but only <free> are free on the working
// directory's file system", each amount as "<n> bytes (<x.y> MiB)": what a
// refusal says after "needs" or "need".
std::string space_shortfall(long long needed, long long free_bytes);

}  // namespace brenvik
