// The disk space a payload's cases are known to take, weighed against what
// the working directory's file system has free before the workflow is
// stored: a sweep that fills the disk halfway leaves its work half done.
#include <algorithm>
#include <numeric>
#include <vector>

#include "common/disk_space.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/paths.h"
#include "travenor/orvane_calls.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/scenarios/workflow_build.h"

namespace brenvik::travenor {
namespace {

const char* kSpaceAction =
    "Free disk space on the working directory's file system, or send fewer cases, then call `verify_workflow` "
    "again with the same scenario.";

// Each case's known bytes: what Orvane counts for its configuration, and
// the advanced parameters its case's file takes on.
std::vector<long long> group_space(Travenor& self, const py::str& agent, const Group& group) {
    std::vector<long long> bytes;
    for (py::handle size : via_orvane::_case_space(self, agent, group.skill, _input_cases(self, group.cases))) {
        bytes.push_back(size.cast<long long>());
    }
    for (const AdvancedCase& entry : advanced_cases(group.cases)) {
        if (entry.index >= bytes.size()) continue;
        bytes[entry.index] = added_bytes(bytes[entry.index], static_cast<long long>(compact_json_size(entry.block)));
    }
    return bytes;
}

}  // namespace

py::object payload_space_refusal(Travenor& self, const py::str& agent, const std::vector<Group>& groups) {
    std::vector<long long> first = group_space(self, agent, groups.front());
    long long needed = std::accumulate(first.begin(), first.end(), 0LL, added_bytes);
    size_t count = first.size();
    if (groups.size() == 2 && !first.empty()) {
        // A dependent case starts as a whole copy of its prerequisite case
        // (the one case, or the one at its own position), which holds at
        // least what that case is given now.
        std::vector<long long> dependent = group_space(self, agent, groups.back());
        for (size_t index = 0; index < dependent.size(); ++index) {
            long long copied = first[first.size() == 1 ? 0 : std::min(index, first.size() - 1)];
            needed = added_bytes(needed, added_bytes(dependent[index], copied));
        }
        count += dependent.size();
    }
    DiskSpace space = disk_space_at(fs_path(via_orvane::work_dir(self)));
    if (fits_in(needed, space.free_bytes)) return py::none();
    py::list problems;
    problems.append(cat("`payload` configures ", py::int_(count),
                        count == 1 ? " case, which needs " : " cases, which need ",
                        space_shortfall(needed, space.free_bytes)));
    return via_orvane::build_mcp_input_error(self, "verify_workflow", py::str("payload"), problems, py::none(),
                                             py::str(kSpaceAction));
}

}  // namespace brenvik::travenor
