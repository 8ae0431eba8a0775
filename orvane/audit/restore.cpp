// Restart rebuild: case_dirs and each skill's last inputs and bound case,
// restored from the audit file alone, and the stored-inputs lookup.
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {
namespace {

struct Binding {
    py::object agent, skill;
    py::str recorded_at;
    py::str case_dir;
    py::object inputs;
};

// The recorded-at text of a case's last configuration. The audit file is
// also written from outside, so a malformed phase entry counts as absent
// rather than stopping the server from starting.
py::str configured_at(const py::dict& entry) {
    py::object phases = dict_get(entry, py::str("phases"));
    if (!is_dict(phases)) return py::str("");
    py::object configured = dict_get(phases, py::str("set_skill_inputs"));
    if (!is_dict(configured)) return py::str("");
    py::object recorded_at = dict_get(configured, py::str("last_recorded_at"));
    if (recorded_at.is_none() && !py::reinterpret_borrow<py::dict>(configured).contains("last_recorded_at")) {
        return py::str("");
    }
    return py::str(recorded_at);
}

bool text_at_least(const py::str& candidate, const py::str& stored) {
    return PyUnicode_Compare(candidate.ptr(), stored.ptr()) >= 0;
}

}  // namespace

void _rebuild_from_workflow(Orvane& self) {
    py::dict workflow = _load_workflow(self);
    py::object cases = dict_get(workflow, py::str("cases"), py::dict());
    if (!is_dict(cases)) return;

    // Per agent-skill pair, in order of first appearance, the newest case.
    std::vector<Binding> latest;
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(cases)) {
        if (!is_dict(value) || !is_str(name)) continue;
        py::dict entry = py::reinterpret_borrow<py::dict>(value);
        py::object agent = dict_get(entry, py::str("agent"));
        py::object skill = dict_get(entry, py::str("skill"));
        if (!is_str(agent) || !is_str(skill)) continue;
        // Names come from a file other processes write: only a plain
        // directory name may become a path under the working directory.
        auto case_name = fs_name(name);
        if (!case_name || !is_plain_component(*case_name)) continue;
        std::string case_dir_fs = self.case_dir_path(*case_name);
        if (!is_directory(case_dir_fs)) continue;
        py::str case_dir = py_path(case_dir_fs);
        self.record_case_dir(case_dir, agent, skill);

        py::object inputs = dict_get(entry, py::str("inputs"));
        if (!is_dict(inputs)) continue;
        py::str recorded_at = configured_at(entry);
        Binding candidate{agent, skill, recorded_at, case_dir, inputs};
        bool placed = false;
        for (auto& binding : latest) {
            if (!binding.agent.equal(agent) || !binding.skill.equal(skill)) continue;
            if (text_at_least(recorded_at, binding.recorded_at)) binding = candidate;
            placed = true;
            break;
        }
        if (!placed) latest.push_back(candidate);
    }

    for (const auto& binding : latest) {
        if (!self.agents.contains(binding.agent)) continue;
        py::object skill_obj;
        try {
            skill_obj = self.agents[binding.agent].attr("get_skill")(binding.skill);
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_ValueError)) continue;
            throw;
        }
        skill_obj.attr("inputs") = copy_dict(binding.inputs);
        skill_obj.attr("case_dir") = binding.case_dir;
    }
}

py::dict _load_case_inputs_from_workflow(Orvane& self, const py::str& case_name) {
    py::dict workflow = _load_workflow(self);
    py::object entry = dict_get(workflow_cases(workflow), case_name);
    if (!is_dict(entry)) {
        raise(PyExc_ValueError, cat("Workflow case metadata was not found for case `", case_name, "`."));
    }
    py::object inputs = dict_get(entry, py::str("inputs"));
    if (!is_dict(inputs)) raise(PyExc_ValueError, cat("Workflow case `", case_name, "` does not contain saved inputs."));
    return copy_dict(inputs);
}

}  // namespace brenvik::orvane
