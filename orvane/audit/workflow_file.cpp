// agent_workflow.json: loading (a fresh document when missing or
// unparsable), saving in the fixed phase order, and the version text every
// new document carries.
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/durable_commit.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/finite_values.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/safe_write.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"
#include "orvane/module_state.h"

namespace brenvik::orvane {
namespace {

const char* kDescription =
    "Orvane audit trail. Each case records the MCP phase returns and the generated bash script names captured by "
    "shared BaseSkill command launch helpers. Utility operations such as LHS sample generation are recorded under "
    "`utilities`.";

// "monitor_run" is deliberately not in the fixed order: it is written after
// the listed phases, with any other phase name, in its existing place.
const char* const kPhaseOrder[] = {"set_skill_inputs", "run", "review_run", "analyze", "review_analyze"};

py::dict fresh_document(const py::str& work_dir) {
    py::dict document;
    document["version"] = module_attr("WORKFLOW_VERSION");
    document["work_dir"] = work_dir;
    document["description"] = kDescription;
    document["cases"] = py::dict();
    document["utilities"] = py::dict();
    return document;
}

// The place of a phase name in the fixed order; any other name comes after.
constexpr int kUnlisted = static_cast<int>(std::size(kPhaseOrder));
int phase_rank(PyObject* name) {
    if (!PyUnicode_IS_ASCII(name)) return kUnlisted;
    size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
    const void* data = PyUnicode_1BYTE_DATA(name);
    for (int rank = 0; rank < kUnlisted; ++rank) {
        if (std::strlen(kPhaseOrder[rank]) == length && std::memcmp(kPhaseOrder[rank], data, length) == 0) return rank;
    }
    return kUnlisted;
}

// Whether a plain dict of text keys is in the fixed order already, as a
// loaded document's are, but for the phase a change just added.
bool in_fixed_order(PyObject* phases) {
    if (!PyDict_CheckExact(phases)) return false;
    Py_ssize_t position = 0;
    PyObject *name, *phase;
    int last = 0;
    while (PyDict_Next(phases, &position, &name, &phase)) {
        if (!PyUnicode_CheckExact(name)) return false;
        int rank = phase_rank(name);
        if (rank < last) return false;
        last = rank;
    }
    return true;
}

py::dict ordered_phases(const py::dict& phases) {
    auto entries = dict_entries(phases);
    py::dict ordered;
    for (const char* name : kPhaseOrder) {
        for (const auto& [phase_name, phase] : entries) {
            if (equals(phase_name, name)) ordered[phase_name] = phase;
        }
    }
    for (const auto& [phase_name, phase] : entries) {
        if (!ordered.contains(phase_name)) ordered[phase_name] = phase;
    }
    return ordered;
}

}  // namespace

py::str workflow_version() {
    py::object metadata = py::module_::import("importlib.metadata");
    py::object not_found = metadata.attr("PackageNotFoundError");
    for (const char* distribution : {"brenvik", "veldra_base"}) {
        try {
            return metadata.attr("version")(distribution);
        } catch (py::error_already_set& error) {
            if (!error.matches(not_found)) throw;
        }
    }
    return py::str("version error!");
}

py::dict workflow_cases(py::dict& workflow) {
    if (!workflow.contains("cases")) workflow["cases"] = py::dict();
    py::object cases = workflow["cases"];
    if (!is_dict(cases)) raise(PyExc_ValueError, "Workflow audit document `cases` must be an object.");
    return py::reinterpret_borrow<py::dict>(cases);
}

py::dict workflow_case_entry(py::handle case_name, py::handle entry) {
    if (!is_dict(entry)) raise(PyExc_ValueError, cat("Workflow case `", case_name, "` must be an object."));
    return py::reinterpret_borrow<py::dict>(entry);
}

LoadedWorkflow load_workflow_document(Orvane& self, bool strict) {
    LoadedWorkflow loaded{fresh_document(self.work_dir), FileIdentity{}};
    if (!is_regular_file(self.workflow_file_fs)) {
        loaded.no_file = true;
        return loaded;
    }
    FileIdentity before = identity_of(self.workflow_file_fs);
    int error_number = 0;
    auto content = try_read_file(self.workflow_file_fs, error_number);
    if (!content) {
        if (strict && error_number != ENOENT) raise_os_error(error_number, self.workflow_file_fs);
        return loaded;
    }
    // Invalid UTF-8 is not "unparsable": the decoding error reaches the caller.
    py::str text = decode_utf8(*content, false);
    py::object parsed;
    try {
        parsed = parse_json(text);
    } catch (py::error_already_set& error) {
        if (is_json_decode_error(error)) return loaded;
        throw;
    }
    if (!is_dict(parsed)) {
        raise(PyExc_ValueError, cat("Workflow audit file ", self.workflow_file, " does not hold a JSON object."));
    }
    py::dict document = py::reinterpret_borrow<py::dict>(parsed);
    for (const auto& [key, value] : dict_entries(loaded.document)) {
        if (!document.contains(key)) document[key] = value;
    }
    loaded.document = document;
    if (same_identity(before, identity_of(self.workflow_file_fs))) loaded.read = before;
    return loaded;
}

void prepare_for_saving(py::dict& document, const py::dict* texts) {
    if (!document.contains("cases")) return;
    py::str phases_key("phases");
    for (const auto& [case_name, entry] : dict_entries(workflow_cases(document))) {
        py::dict case_entry = workflow_case_entry(case_name, entry);
        if (texts != nullptr && kept_text(*texts, case_name, entry) != nullptr) continue;
        py::object phases = dict_get(case_entry, phases_key);
        if (!is_dict(phases) || in_fixed_order(phases.ptr())) continue;
        case_entry[phases_key] = ordered_phases(py::reinterpret_borrow<py::dict>(phases));
    }
}

void check_savable(const py::dict& document) {
    // A NaN or an infinity an older writer left in the file: no save can
    // hold it, and the answer names where it stands.
    py::object non_finite = non_finite_problem(document, py::str(""));
    if (!non_finite.is_none()) raise(PyExc_ValueError, cat("Workflow audit document: ", non_finite, "."));
    if (!document.contains("cases")) return;
    py::dict checked = document;
    for (const auto& [case_name, entry] : dict_entries(workflow_cases(checked))) workflow_case_entry(case_name, entry);
}

void _save_workflow(Orvane& self, const py::dict& workflow) {
    py::dict document = workflow;
    prepare_for_saving(document);
    // Serialised whole into a temporary file before the file itself is
    // touched: a value JSON cannot hold fails here and the file keeps its
    // previous content. The caller's values run no code of theirs under the
    // lock.
    DurableCommit commit;
    commit.replace_with_json(self.workflow_file_fs, document, JsonStyle{});
    {
        WorkflowLock lock(self);
        // The caller's values need not be what a parse of the file gives:
        // the document is read again when next needed.
        forget_workflow_cache(self);
        const WorkflowKnown& known = self.workflow_known;
        keep_aside_if_unparsable(self.workflow_file_fs, known.revision == lock.revision() ? &known.file : nullptr);
        lock.rename_in(commit);
        self.workflow_known = {identity_of(self.workflow_file_fs), lock.revision(), true};
    }
    commit.finish();
}

}  // namespace brenvik::orvane
