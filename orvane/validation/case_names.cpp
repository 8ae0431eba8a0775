// Case names of run, monitor_run and analyze: only the exact names that
// set_skill_inputs returned for the pair pass; nothing is completed or
// trimmed. Also the small reads the case-name recovery builds on.
#include "common/errors.h"
#include "common/limits.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/validation/case_lookup.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

py::list single_problem(const char* problem) {
    py::list problems;
    problems.append(problem);
    return problems;
}

// The elements of a case-name list, or an empty list for anything else.
py::list listed_names(py::handle case_names) {
    return PyList_Check(case_names.ptr()) ? list_snapshot(case_names) : py::list();
}

}  // namespace

py::list validate_case_names(Orvane& self, const py::str& agent, const py::str& skill, const py::object& case_names) {
    py::list names = listed_names(case_names);
    if (names.empty()) return single_problem("`case_names` must be a non-empty list of case names");
    py::list problems;
    if (names.size() > static_cast<size_t>(kMaxCases)) {
        problems.append(cat("`case_names` ", limit_clause(kMaxCases, "case names", "MAX_CASES")));
        return problems;
    }
    py::str shown_agent = shown_text(agent), shown_skill = shown_text(skill);
    for (size_t index = 0; index < names.size(); ++index) {
        py::object name = names[index];
        py::str location = cat("case_names[", py::int_(index), "]");
        if (!is_nonblank_text(name)) {
            problems.append(cat("`", location, "` must be a non-empty string"));
            continue;
        }
        py::object problem = standing_problem(self, name, agent, skill,
                                              {location, "; use the exact `case_name` returned by `set_skill_inputs`",
                                               "case", "is not registered for skill", shown_agent, shown_skill});
        if (!problem.is_none()) problems.append(problem);
    }
    return problems;
}

bool _is_valid_case_names_shape(Orvane& /*self*/, const py::object& case_names) {
    py::list names = listed_names(case_names);
    // Past the limit no name is looked at: the list is refused as a whole.
    if (names.empty() || names.size() > static_cast<size_t>(kMaxCases)) return false;
    for (py::handle name : names) {
        if (!is_nonblank_text(name)) return false;
    }
    return true;
}

py::str _registered_skills_text(Orvane& /*self*/, const py::object& registered_skills) {
    if (registered_skills.is_none()) return py::str("none");
    return names_text(registered_skills);
}

py::list _configured_case_names(Orvane& self, const py::str& agent, const py::str& skill) {
    CachedWorkflow cached = cached_workflow(self, false);
    py::list configured;
    for (auto [case_name, entry] : workflow_cases(cached.document)) {
        if (!is_dict(entry)) continue;
        if (!dict_get(entry, py::str("agent")).equal(agent) || !dict_get(entry, py::str("skill")).equal(skill)) {
            continue;
        }
        // Only a case the name checks accept: naming another would send the
        // caller back to this same answer.
        py::object phases = entry_phases(case_name, entry, DamagedEntry::records_nothing);
        if (configuration_passed(phases, DamagedEntry::records_nothing) &&
            case_standing(self, case_name, agent, skill).kind == CaseStanding::of_pair) {
            configured.append(case_name);
        }
    }
    if (PyList_Sort(configured.ptr()) != 0) throw py::error_already_set();
    return configured;
}

}  // namespace brenvik::orvane
