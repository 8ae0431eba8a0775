// Detached child processes, whether one can still be running, and waiting.
// spawn_detached, process_group_liveness and monotonic_seconds touch no
// Python (a failed start throws OsError); sleep_releasing_gil is the host's
// on purpose: it releases the interpreter lock while it sleeps and runs the
// host's signal handlers between slices.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brenvik {

// Starts argv[0] (searched on PATH) with `arguments` in `directory`, as the
// leader of a new session with all standard streams on the null device and
// the host's environment. The process is never waited for; it is started
// through a short-lived intermediate that is reaped at once, so finished
// runs never linger as zombies of a long-lived host. A failure to start it
// (program not found, directory not enterable, exec refused) throws OsError.
// `before_start`, when given, is called with the new process's id, which is
// also the id of its process group and session, once the process exists
// and before it runs the program: what it records of the process is there
// before anything of the program happens. When it throws, the process ends
// without running the program, and the error propagates.
void spawn_detached(const std::vector<std::string>& arguments, const std::string& directory,
                    const std::function<void(long long)>& before_start = {});

// Whether something can still be running: yes, no, or no way to tell.
enum class Liveness { going, gone, unknown };

// This machine's name and the id of its current boot (the kernel's
// boot_id; empty when it cannot be read).
std::string host_name();
std::string boot_id();

// The namespace of `kind` ("pid" or "time") this process belongs to, as the
// kernel names it (e.g. "pid:[4026531836]"); empty when it cannot be read.
// The process ids and start times a process records are those of its own
// namespaces: one reader in other namespaces cannot read them.
std::string own_namespace(const char* kind);

// Whether /proc shows this process's own pid namespace: one made without a
// /proc of its own sees the host's, where its own process ids name other
// processes and no start time of its own processes can be read.
bool proc_is_own();

// The start time of process `pid`, in clock ticks after this machine's
// boot: with the boot, what tells the process from a later one that got its
// id. Nothing when there is no such process.
std::optional<long long> process_start_ticks(long long pid);

// What /proc tells of process `pid`: its command name, its state letter
// ('T' stopped by a signal, 't' by a debugger) and the CPU time its threads
// have had (clock ticks); nothing when there is no such process (as this
// process's /proc numbers them).
struct ProcessState {
    std::string name;
    char state = 0;
    long long cpu_ticks = 0;
};
std::optional<ProcessState> process_state(long long pid);

// Whether the process group `group` that host `host` started during boot
// `boot` can still be running: unknown for another host (its processes
// cannot be seen from here) or a boot id that cannot be compared; gone when
// this machine has booted since, when no process of the group is left but
// zombies, or when the process that now has the group's id started at
// another time than its leader did (`leader_start`, when recorded): a group
// id is never reused while any process still belongs to the group. A group
// whose leader still runs costs one look at that process. Unknown too where
// this process's /proc shows another pid namespace (proc_is_own).
Liveness process_group_liveness(const std::string& host, const std::string& boot, long long group,
                                std::optional<long long> leader_start);

// Monotonic clock in seconds.
double monotonic_seconds();

// Sleeps with the interpreter lock released, in slices of at most 0.1 s with
// a check for signals after each; an interrupt (KeyboardInterrupt from the
// host's signal handler) ends the sleep within a slice, also when another
// thread took the signal, and propagates.
void sleep_releasing_gil(double seconds);

}  // namespace brenvik
