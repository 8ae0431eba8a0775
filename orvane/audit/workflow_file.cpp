// agent_workflow.json: loading (a fresh document when missing or
// unparsable), saving in the fixed phase order, and the version text every
// new document carries.
#include "common/args.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/safe_write.h"
#include "common/values.h"
#include "orvane/orvane.h"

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

py::dict ordered_phases(const py::dict& phases) {
    py::dict ordered;
    for (const char* name : kPhaseOrder) {
        if (phases.contains(name)) ordered[name] = phases[name];
    }
    for (auto [name, phase] : phases) {
        if (!ordered.contains(name)) ordered[name] = phase;
    }
    return ordered;
}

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

}  // namespace

py::dict Orvane::_load_workflow() {
    py::dict fresh = fresh_document(work_dir);
    if (!is_regular_file(workflow_file_fs_)) return fresh;
    FileIdentity before = identity_of(workflow_file_fs_);
    int error_number = 0;
    auto content = try_read_file(workflow_file_fs_, error_number);
    if (!content) return fresh;
    // Invalid UTF-8 is not "unparsable": the decoding error reaches the caller.
    py::str text = decode_utf8(*content, false);
    py::object parsed;
    try {
        parsed = parse_json(text);
    } catch (py::error_already_set& error) {
        if (is_json_decode_error(error)) return fresh;
        throw;
    }
    if (!is_dict(parsed)) {
        raise(PyExc_ValueError, cat("Workflow audit file ", workflow_file, " does not hold a JSON object."));
    }
    py::dict document = py::reinterpret_borrow<py::dict>(parsed);
    for (auto [key, value] : fresh) {
        if (!document.contains(key)) document[key] = value;
    }
    if (same_file_state(before, identity_of(workflow_file_fs_))) workflow_known_good_ = before;
    return document;
}

void Orvane::_save_workflow(py::object workflow) {
    require_dict(workflow, "workflow");
    py::dict document = py::reinterpret_borrow<py::dict>(workflow);
    if (document.contains("cases")) {
        py::object cases = document["cases"];
        if (!is_dict(cases)) raise(PyExc_ValueError, "Workflow audit document `cases` must be an object.");
        for (auto [case_name, entry] : py::reinterpret_borrow<py::dict>(cases)) {
            if (!is_dict(entry)) raise(PyExc_ValueError, cat("Workflow case `", case_name, "` must be an object."));
            py::dict case_entry = py::reinterpret_borrow<py::dict>(entry);
            if (!case_entry.contains("phases") || !is_dict(case_entry["phases"])) continue;
            case_entry["phases"] = ordered_phases(py::reinterpret_borrow<py::dict>(case_entry["phases"]));
        }
    }
    // Serialised whole before the file is touched: a value JSON cannot hold
    // fails here and the file keeps its previous content.
    std::string text = dump_json_indented(document);
    replace_json_file(workflow_file_fs_, text, &workflow_known_good_);
}

void register_workflow_version(py::module_& module) {
    module.def("_workflow_version", &workflow_version);
    module.attr("WORKFLOW_VERSION") = workflow_version();
}

void register_workflow_file(OrvaneClass& cls) {
    cls.def("_load_workflow", &Orvane::_load_workflow);
    cls.def("_save_workflow", &Orvane::_save_workflow, py::arg("workflow"));
}

}  // namespace brenvik::orvane
