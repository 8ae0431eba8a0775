// The launch locks of cases: keys of one lock file in the working
// directory, `agent_launches.lock`, one per exact case name.
#include <set>

#include "common/paths.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
namespace {

// How long a launch waits for a case's lock that another launch keeps: a
// launch of one case keeps it for milliseconds, one of thousands for a
// while longer, and one whose launcher is stopped for as long as it stays
// stopped.
constexpr double kLaunchLockPatienceSeconds = 5.0;

std::string launch_lock_path(const Orvane& self) { return path_join(self.work_dir_fs, "agent_launches.lock"); }

// A case's key: its exact name as a directory entry carries it; none for a
// name no entry can carry.
std::optional<std::string> launch_key(py::handle name) { return is_str(name) ? fs_name(name) : std::nullopt; }

// The distinct exact names of the call, in their first places, with their
// keys. A name no directory entry can carry names no case: the launch fails
// on it with its own error.
struct NamedKeys {
    py::list names;
    std::vector<std::string> keys;
};

NamedKeys named_keys(const py::str& agent, py::handle case_names) {
    NamedKeys named;
    for (py::handle name : distinct_names(agent, case_names)) {
        std::optional<std::string> key = launch_key(name);
        if (!key) continue;
        named.names.append(name);
        named.keys.push_back(*key);
    }
    return named;
}

KeyLocks take_keys(const Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                   const NamedKeys& named) {
    try {
        return KeyLocks(launch_lock_path(self), named.keys, kLaunchLockPatienceSeconds);
    } catch (const KeysHeld& held) {
        std::set<std::string> busy(held.keys().begin(), held.keys().end());
        InFlight flying;
        for (size_t index = 0; index < named.keys.size(); ++index) {
            if (busy.count(named.keys[index]) != 0) flying.names.append(named.names[index]);
        }
        refuse_launch(operation, agent, skill, flying);
    }
}

}  // namespace

LaunchLocks::LaunchLocks(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                         py::handle case_names)
    : locks_(take_keys(self, operation, agent, skill, named_keys(agent, case_names))) {}

void await_launches(Orvane& self, const py::list& case_names) {
    std::vector<std::string> keys;
    for (py::handle name : case_names) {
        if (std::optional<std::string> key = launch_key(name)) keys.push_back(*key);
    }
    try {
        // Taken once they are free, and let go at once.
        KeyLocks taken(launch_lock_path(self), keys, kLaunchLockPatienceSeconds);
    } catch (const KeysHeld&) {
        // Still being launched: in flight.
    }
}

LaunchesUnderWay::LaunchesUnderWay(const Orvane& self) : probe_(launch_lock_path(self)) {}

bool LaunchesUnderWay::of(py::handle case_name) const {
    std::optional<std::string> key = launch_key(case_name);
    return key && probe_.held(*key);
}

}  // namespace brenvik::orvane
