// Whether a detached process group can still be running, told from /proc:
// the group and its machine's boot, as whoever started it recorded them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_descriptor.h"
#include "common/process.h"

namespace brenvik {
namespace {

// The first line of a small system file, without its newline.
std::string first_line_of(const char* path) {
    FileDescriptor fd(open_retrying(path, O_RDONLY));
    if (fd.get() < 0) return std::string();
    char buffer[256];
    ssize_t got;
    do {
        got = ::read(fd.get(), buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    std::string line = got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    return line.substr(0, line.find('\n'));
}

// A process's state letter and process group from /proc/<pid>/stat, read
// past the command name (which may hold blanks and parentheses): false when
// it cannot be read.
bool process_state(const std::string& pid, char& state, long long& group) {
    FileDescriptor fd(open_retrying("/proc/" + pid + "/stat", O_RDONLY));
    if (fd.get() < 0) return false;
    char buffer[1024];
    ssize_t got;
    do {
        got = ::read(fd.get(), buffer, sizeof buffer - 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    buffer[got] = '\0';
    const char* after_name = std::strrchr(buffer, ')');
    long long parent = 0;
    return after_name != nullptr && std::sscanf(after_name + 1, " %c %lld %lld", &state, &parent, &group) == 3;
}

// Whether a process other than a zombie belongs to `group`: its leader
// first, then, when the leader is gone, every process.
bool group_has_living_member(long long group) {
    char state = 0;
    long long member_group = 0;
    std::string leader = std::to_string(group);
    if (process_state(leader, state, member_group) && member_group == group && state != 'Z') return true;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return true;  // no way to look: it may be going
    bool living = false;
    while (dirent* entry = ::readdir(processes)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (process_state(entry->d_name, state, member_group) && member_group == group && state != 'Z') {
            living = true;
            break;
        }
    }
    ::closedir(processes);
    return living;
}

}  // namespace

std::string host_name() {
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
}

std::string boot_id() { return first_line_of("/proc/sys/kernel/random/boot_id"); }

Liveness process_group_liveness(const std::string& host, const std::string& boot, long long group) {
    if (host.empty() || host != host_name() || group <= 1) return Liveness::unknown;
    std::string now = boot_id();
    if (boot.empty() || now.empty()) return Liveness::unknown;
    if (boot != now) return Liveness::gone;
    if (::kill(static_cast<pid_t>(-group), 0) != 0 && errno == ESRCH) return Liveness::gone;
    return group_has_living_member(group) ? Liveness::going : Liveness::gone;
}

}  // namespace brenvik
