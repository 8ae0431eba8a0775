#include "common/lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "common/files.h"
#include "common/process.h"

namespace brenvik {
namespace {

// One line of /proc/locks:
//     <n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>
// with the major and minor device numbers in hexadecimal; a waiter's line
// has "->" after its number.
struct ListedLock {
    long long pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
};

std::optional<ListedLock> held_flock(const std::string& line) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    ListedLock lock;
    if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK") return std::nullopt;
    if (!(fields >> mode >> access >> lock.pid >> device) || access != "WRITE") return std::nullopt;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &lock.major_number, &lock.minor_number, &lock.inode) != 3) {
        return std::nullopt;
    }
    return lock;
}

}  // namespace

LockHolder flock_holder(int fd) {
    LockHolder holder;
    struct stat file;
    if (::fstat(fd, &file) != 0) return holder;
    int error_number = 0;
    std::optional<std::string> listed = try_read_file("/proc/locks", error_number);
    if (!listed) return holder;
    // The device a file's stat gives is not always its superblock's, which
    // the list names (a btrfs subvolume, an overlay): the inode decides, the
    // device only between locks of one inode on several devices.
    std::optional<ListedLock> found;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        std::optional<ListedLock> lock = held_flock(line);
        if (!lock || lock->inode != static_cast<unsigned long long>(file.st_ino)) continue;
        bool same_device = lock->major_number == major(file.st_dev) && lock->minor_number == minor(file.st_dev);
        if (!found || same_device) found = lock;
        if (same_device) break;
    }
    holder.let_go = !found;
    if (!found || found->pid <= 0) return holder;
    holder.pid = found->pid;
    if (std::optional<ProcessState> state = process_state(holder.pid)) {
        holder.name = state->name;
        holder.stopped = state->state == 'T' || state->state == 't';
        holder.cpu_ticks = state->cpu_ticks;
    }
    return holder;
}

}  // namespace brenvik
