// Restart rebuild: case_dirs and each skill's last inputs and bound case,
// restored from the audit file alone; the rule by which case_dirs takes in
// the cases the audit file records; and the stored-inputs lookup.
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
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

// A key of an entry, as dict.get(key) reads it: None when absent.
py::handle entry_value(PyObject* entry, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(entry, key.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found != nullptr ? py::handle(found) : py::handle(Py_None);
}

// The recorded-at text of a case's last configuration. The audit file is
// also written from outside, so a malformed phase entry counts as absent
// rather than stopping the server from starting.
py::str configured_at(PyObject* entry) {
    static py::handle phases_key = interned("phases");
    static py::handle configured_key = interned("set_skill_inputs");
    static py::handle recorded_at_key = interned("last_recorded_at");
    py::handle phases = entry_value(entry, phases_key);
    if (!is_dict(phases)) return py::str("");
    py::handle configured = entry_value(phases.ptr(), configured_key);
    if (!is_dict(configured)) return py::str("");
    PyObject* recorded_at = PyDict_GetItemWithError(configured.ptr(), recorded_at_key.ptr());
    if (recorded_at == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::str("");
    }
    if (PyUnicode_CheckExact(recorded_at)) return py::reinterpret_borrow<py::str>(recorded_at);
    return py::str(py::handle(recorded_at));
}

// A recorded case name as a directory name under the working directory:
// only a plain one may become a path (names come from a file other
// processes write).
std::optional<std::string> case_directory_name(py::handle name) {
    if (PyUnicode_IS_ASCII(name.ptr())) {
        // ASCII text is its own file-system name.
        std::string ascii(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name.ptr())),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(name.ptr())));
        if (!is_plain_component(ascii)) return std::nullopt;
        return ascii;
    }
    auto encoded = fs_name(name);
    if (!encoded || !is_plain_component(*encoded)) return std::nullopt;
    return encoded;
}

// Which recorded cases still have their directory, from one listing of the
// working directory, made once a case needs it; one by one only when it
// cannot be listed.
class CaseDirectories {
public:
    explicit CaseDirectories(const Orvane& self) : self_(self) {}

    bool has(const std::string& name) {
        if (!looked_) {
            listed_ = subdirectory_names(self_.work_dir_fs);
            looked_ = true;
        }
        return listed_ ? listed_->count(name) != 0 : is_directory(self_.case_dir_path(name));
    }

private:
    const Orvane& self_;
    bool looked_ = false;
    std::optional<std::unordered_set<std::string>> listed_;
};

// The case a recorded entry names, when it counts: an entry with a text
// agent and skill, a name that can be a directory, and that directory there
// (and, for `only_new`, not registered yet).
std::optional<RecordedCaseDir> recorded_case(const Orvane& self, py::handle name, py::handle value, bool only_new,
                                             CaseDirectories& directories) {
    static py::handle agent_key = interned("agent");
    static py::handle skill_key = interned("skill");
    if (!is_dict(value) || !is_str(name)) return std::nullopt;
    py::object agent = py::reinterpret_borrow<py::object>(entry_value(value.ptr(), agent_key));
    py::object skill = py::reinterpret_borrow<py::object>(entry_value(value.ptr(), skill_key));
    if (!is_str(agent) || !is_str(skill)) return std::nullopt;
    auto case_name = case_directory_name(name);
    if (!case_name) return std::nullopt;
    py::str case_dir = py_path(self.case_dir_path(*case_name));
    if (only_new && self.case_dirs.contains(case_dir)) return std::nullopt;
    if (!directories.has(*case_name)) return std::nullopt;
    return RecordedCaseDir{case_dir, agent, skill, py::reinterpret_borrow<py::object>(value)};
}

}  // namespace

std::vector<RecordedCaseDir> register_recorded_cases(Orvane& self, bool only_new) {
    static py::handle cases_key = interned("cases");
    CachedWorkflow cached = cached_workflow(self, false);
    if (only_new && self.registry_read == self.workflow_reads) return {};
    std::vector<RecordedCaseDir> recorded;
    py::object cases = dict_get(cached.document, cases_key, py::dict());
    if (is_dict(cases)) {
        CaseDirectories directories(self);
        for (auto [name, value] : py::reinterpret_borrow<py::dict>(cases)) {
            auto case_ = recorded_case(self, name, value, only_new, directories);
            if (case_) recorded.push_back(std::move(*case_));
        }
    }
    // All found before any is registered: a failure part-way registers none.
    for (const auto& case_ : recorded) self.record_case_dir(case_.case_dir, case_.agent, case_.skill);
    self.registry_read = self.workflow_reads;
    return recorded;
}

void _rebuild_from_workflow(Orvane& self) {
    static py::handle inputs_key = interned("inputs");
    // Per agent-skill pair, in order of first appearance, the newest case.
    std::vector<Binding> latest;
    for (const auto& recorded : register_recorded_cases(self, false)) {
        py::object inputs = py::reinterpret_borrow<py::object>(entry_value(recorded.entry.ptr(), inputs_key));
        if (!is_dict(inputs)) continue;
        py::str recorded_at = configured_at(recorded.entry.ptr());
        Binding candidate{recorded.agent, recorded.skill, recorded_at, recorded.case_dir, inputs};
        bool placed = false;
        for (auto& binding : latest) {
            if (!binding.agent.equal(recorded.agent) || !binding.skill.equal(recorded.skill)) continue;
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
        // The skill's own copy: the recorded document is this instance's.
        skill_obj.attr("inputs") = copy_plain_json(binding.inputs);
        skill_obj.attr("case_dir") = binding.case_dir;
    }
}

py::dict _load_case_inputs_from_workflow(Orvane& self, const py::str& case_name) {
    CachedWorkflow cached = cached_workflow(self, false);
    py::object entry = dict_get(workflow_cases(cached.document), case_name);
    if (!is_dict(entry)) {
        raise(PyExc_ValueError, cat("Workflow case metadata was not found for case `", case_name, "`."));
    }
    py::object inputs = dict_get(entry, py::str("inputs"));
    if (!is_dict(inputs))
        raise(PyExc_ValueError, cat("Workflow case `", case_name, "` does not contain saved inputs."));
    // The caller's own, to the last level, as a fresh read of the file
    // would give it.
    return py::reinterpret_steal<py::dict>(copy_plain_json(inputs).release());
}

}  // namespace brenvik::orvane
