// The launch locks of cases: keys of one lock file in the working
// directory, `agent_launches.lock`, one per exact case name.
#include "common/paths.h"
#include "common/values.h"
#include "orvane/cases/cases.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
namespace {

std::string launch_lock_path(const Orvane& self) { return path_join(self.work_dir_fs, "agent_launches.lock"); }

std::vector<std::string> lock_keys(const py::str& agent, py::handle case_names) {
    std::vector<std::string> keys;
    // A name no directory entry can carry names no case: the launch fails
    // on it with its own error.
    for (py::handle listed : list_snapshot(case_names)) {
        if (!is_str(listed)) continue;
        std::optional<std::string> key = fs_name(full_case_name(agent, py::reinterpret_borrow<py::str>(listed)));
        if (key) keys.push_back(*key);
    }
    return keys;
}

}  // namespace

LaunchLocks::LaunchLocks(Orvane& self, const py::str& agent, py::handle case_names)
    : locks_(launch_lock_path(self), lock_keys(agent, case_names)) {}

LaunchesUnderWay::LaunchesUnderWay(const Orvane& self) : probe_(launch_lock_path(self)) {}

bool LaunchesUnderWay::of(py::handle case_name) const {
    std::optional<std::string> key = is_str(case_name) ? fs_name(case_name) : std::nullopt;
    return key && probe_.held(*key);
}

}  // namespace brenvik::orvane
