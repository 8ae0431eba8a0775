// Rebinding a skill object to an existing case by its full or short name.
#include "common/errors.h"
#include "common/paths.h"
#include "common/problem_text.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"

namespace brenvik::orvane {

py::str full_case_name(const py::str& agent, const py::str& case_name) {
    py::str prefix = py::str(agent) + py::str("_");
    bool full = case_name.equal(agent) || truthy(case_name.attr("startswith")(prefix));
    return full ? case_name : py::str(prefix + case_name);
}

py::str existing_case_dir(Orvane& self, const py::str& agent, const py::object& skill_obj, const py::str& case_name) {
    py::str full_name = full_case_name(agent, case_name);
    // A recorded case whose directory was removed is no case any more, for
    // every instance alike (one made before the removal too): the answer
    // says what happened and what to do.
    if (recorded_case_removed(self, agent, full_name)) {
        raise(PyExc_ValueError, cat("Case `", shown_text(full_name), "` of agent `", shown_text(agent),
                                    "` can no longer be used: its directory was removed from the working directory. "
                                    "Configure a new case with the same inputs (`set_skill_inputs`; the audit file "
                                    "keeps them under this case) and use the `case_name` it returns."));
    }
    // Joined as is: only an exact registry key can ever match, so no path
    // outside the registry is bound. A name no directory entry can carry
    // names no case; one the registry lacks may be a case another writer
    // configured since.
    auto name_fs = fs_name(full_name);
    py::str case_dir = name_fs ? py_path(self.case_dir_path(*name_fs)) : py::str();
    if (!name_fs || !knows_case_dir(self, case_dir)) {
        raise(PyExc_ValueError, cat("Unknown case_name for agent `", shown_text(agent), "`: ", shown_text(full_name)));
    }
    py::object record = self.case_dirs[case_dir];
    py::object skill_name = skill_obj.attr("name");
    py::object record_agent = dict_get(record, py::str("agent"));
    py::object skills = dict_get(record, py::str("skills"), py::set());
    if (!record_agent.equal(agent) || !truthy(skills.attr("__contains__")(skill_name))) {
        raise(PyExc_ValueError, cat("Case `", shown_text(full_name), "` is not registered for agent `",
                                    shown_text(agent), "` skill `", shown_text(skill_name), "`."));
    }
    return case_dir;
}

py::str _bind_existing_case_dir(Orvane& self, const py::str& agent, const py::object& skill_obj,
                                const py::str& case_name) {
    py::str case_dir = existing_case_dir(self, agent, skill_obj, case_name);
    skill_obj.attr("bind_case_dir")(case_dir);
    return case_dir;
}

void raise_case_dir_unresolved(py::handle agent, py::handle skill) {
    raise(PyExc_ValueError, cat("Case directory has not been resolved for ", shown_text(agent), ":", shown_text(skill),
                                ". Call set_skill_inputs first."));
}

}  // namespace brenvik::orvane
