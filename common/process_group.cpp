// Whether a detached process group can still be running, told from /proc:
// the group and its machine's boot, as whoever started it recorded them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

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

// What /proc/<pid>/stat says of a process: its command name, its state
// letter, its process group, the CPU time its threads have had (user and
// system, clock ticks) and its start time (clock ticks after boot), read
// past the command name (which may hold blanks and parentheses).
struct ProcessStat {
    std::string name;
    char state = 0;
    long long group = 0;
    long long cpu_ticks = 0;
    long long start = 0;
};

bool process_stat(const std::string& pid, ProcessStat& stat) {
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
    const char* name = std::strchr(buffer, '(');
    if (name != nullptr && after_name != nullptr && name < after_name) stat.name.assign(name + 1, after_name);
    long long parent = 0, user = 0, system = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice num_threads
    // itrealvalue starttime
    bool read = after_name != nullptr &&
                std::sscanf(after_name + 1,
                            " %c %lld %lld %*s %*s %*s %*s %*s %*s %*s %*s %lld %lld %*s %*s %*s %*s %*s %*s %lld",
                            &stat.state, &parent, &stat.group, &user, &system, &stat.start) == 6;
    stat.cpu_ticks = user + system;
    return read;
}

// Whether a process other than a zombie belongs to `group`, looked for
// among every process: only where the group's leader is gone, or a zombie,
// while the kernel still counts processes in the group.
bool group_has_living_member(long long group) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return true;  // no way to look: it may be going
    bool living = false;
    ProcessStat stat;
    while (dirent* entry = ::readdir(processes)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (process_stat(entry->d_name, stat) && stat.group == group && stat.state != 'Z') {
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

std::string own_namespace(const char* kind) {
    char target[128];
    ssize_t length = ::readlink((std::string("/proc/self/ns/") + kind).c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool proc_is_own() {
    char target[32];
    ssize_t length = ::readlink("/proc/self", target, sizeof target - 1);
    return length > 0 && std::string(target, static_cast<size_t>(length)) == std::to_string(::getpid());
}

std::optional<long long> process_start_ticks(long long pid) {
    ProcessStat stat;
    if (pid <= 0 || !process_stat(std::to_string(pid), stat)) return std::nullopt;
    return stat.start;
}

std::optional<ProcessState> process_state(long long pid) {
    ProcessStat stat;
    if (pid <= 0 || !process_stat(std::to_string(pid), stat)) return std::nullopt;
    return ProcessState{stat.name, stat.state, stat.cpu_ticks};
}

namespace {

// What is known of a group before its processes are looked at: unknown for
// another host, a boot that cannot be compared or ids that cannot be read
// here (a /proc of another pid namespace names other processes by them),
// gone for an earlier boot; nothing when the processes tell.
std::optional<Liveness> told_by_where(const std::string& host, const std::string& boot, long long group) {
    if (host.empty() || host != host_name() || group <= 1) return Liveness::unknown;
    std::string now = boot_id();
    if (boot.empty() || now.empty()) return Liveness::unknown;
    if (boot != now) return Liveness::gone;
    if (!proc_is_own()) return Liveness::unknown;
    return std::nullopt;
}

}  // namespace

Liveness process_group_liveness(const std::string& host, const std::string& boot, long long group,
                                std::optional<long long> leader_start) {
    if (std::optional<Liveness> told = told_by_where(host, boot, group)) return *told;
    if (::kill(static_cast<pid_t>(-group), 0) != 0 && errno == ESRCH) return Liveness::gone;
    ProcessStat leader;
    if (process_stat(std::to_string(group), leader)) {
        // The id of a group is never reused while any process of it is left:
        // a leader of another start is another process, and the group it was
        // recorded for is gone.
        if (leader_start && leader.start != *leader_start) return Liveness::gone;
        if (leader.group == group && leader.state != 'Z') return Liveness::going;
    }
    return group_has_living_member(group) ? Liveness::going : Liveness::gone;
}

}  // namespace brenvik
