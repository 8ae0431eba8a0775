// The message for a payload key found where the payload format has no place
// for it: which key, and where it belongs when the format or the skill's own
// metadata knows it. Nothing is ever moved for the caller.
#include <vector>

#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/scenarios/scenarios.h"

namespace brenvik::travenor {
namespace {

bool contains(const py::list& names, const py::str& key) {
    int found = PySequence_Contains(names.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool is_build_argument(const py::str& key) {
    for (const char* name : {"scenario", "agent", "skill", "user_approved_recovery"}) {
        if (equals(key, name)) return true;
    }
    return false;
}

struct KeyGroup {
    const char* cases_key;
    py::str skill;
};

// Top-level candidates: the prerequisite group (when there is a prerequisite
// skill) before the selected skill's group.
std::vector<KeyGroup> top_level_groups(const py::str& phase_skill, const Nullable<py::str>& prereq_skill) {
    std::vector<KeyGroup> groups;
    if (truthy(prereq_skill)) groups.push_back({kPrereqCasesKey, prereq_skill.value()});
    groups.push_back({kCasesKey, phase_skill});
    return groups;
}

class Locations {
public:
    void add(const py::str& location) {
        if (!contains(found_, location)) found_.append(location);
    }

    // The hint that follows the prefix.
    py::str hint() const {
        if (found_.empty()) return py::str("; remove it");
        if (found_.size() == 1) return cat("; move it to `", py::object(found_[0]), "`");
        py::list quoted;
        for (py::handle location : found_) quoted.append(cat("`", location, "`"));
        return cat("; valid locations include ", py::str(", ").attr("join")(quoted));
    }

private:
    py::list found_;
};

}  // namespace

py::str _unexpected_payload_key_problem(Travenor& self, const py::str& key, const py::str& container_path,
                                        const py::str& agent, const py::str& phase_skill,
                                        const Nullable<py::str>& prereq_skill) {
    py::str prefix = cat("`", container_path, ".", shown_text(key), "` is unexpected");
    if (equals(key, "case_name")) {
        return cat(prefix,
                   "; the workflow generates every case name from the agent and skill; do not include `case_name` in "
                   "the build payload");
    }
    Locations locations;
    if (equals(container_path, "payload")) {
        if (is_build_argument(key)) {
            return cat(prefix, "; `", shown_text(key),
                       "` belongs to the separate `build_workflow` argument, not inside `payload`");
        }
        if (equals(key, "prereq_case_name")) {
            return cat(prefix,
                       "; the workflow creates `prereq_case_name` for selected cases after the prerequisite "
                       "finishes; do not include it in the build payload");
        }
        const bool envelope_key = equals(key, "inputs") || equals(key, kAdvancedKey);
        for (const KeyGroup& group : top_level_groups(phase_skill, prereq_skill)) {
            if (envelope_key) {
                locations.add(cat("payload.", group.cases_key, "[*].", shown_text(key)));
                continue;
            }
            if (contains(_skill_input_names(self, agent, group.skill, false), key)) {
                locations.add(cat("payload.", group.cases_key, "[*].inputs.", shown_text(key)));
            }
            if (contains(_skill_input_names(self, agent, group.skill, true), key)) {
                locations.add(cat("payload.", group.cases_key, "[*].", kAdvancedKey, ".", shown_text(key)));
            }
        }
        return cat(prefix, locations.hint());
    }
    if (equals(key, "prereq_case_name")) {
        return cat(prefix,
                   "; do not include `prereq_case_name` in the build payload; the workflow binds it automatically");
    }
    // Inside a case the standard inputs win: the advanced names are looked up
    // only when the key is no standard input.
    if (contains(_skill_input_names(self, agent, phase_skill, false), key)) {
        locations.add(cat(container_path, ".inputs.", shown_text(key)));
    } else if (contains(_skill_input_names(self, agent, phase_skill, true), key)) {
        locations.add(cat(container_path, ".", kAdvancedKey, ".", shown_text(key)));
    }
    return cat(prefix, locations.hint());
}

}  // namespace brenvik::travenor
