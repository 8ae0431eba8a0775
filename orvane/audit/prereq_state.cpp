// Readiness of a prerequisite case, and how far a case's run has come, both
// derived from its recorded run and monitor phases.
#include "common/errors.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {
namespace {

struct PhaseRecord {
    py::object status;
    py::object recorded_at;
};

PhaseRecord phase_record(const py::dict& phases, const char* phase, bool strict) {
    py::object entry = dict_get(phases, py::str(phase));
    if (entry.is_none()) return {py::none(), py::none()};
    if (!is_dict(entry)) {
        if (!strict) return {py::none(), py::none()};
        raise(PyExc_ValueError, cat("Workflow phase `", phase, "` must be an object."));
    }
    return {dict_get(entry, py::str("status")), dict_get(entry, py::str("last_recorded_at"))};
}

bool one_of(py::handle status, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (equals(status, word)) return true;
    }
    return false;
}

}  // namespace

bool monitor_verdict_stale(py::handle run_recorded_at, py::handle monitor_recorded_at) {
    if (!is_str(run_recorded_at) || !is_str(monitor_recorded_at)) return false;
    return PyUnicode_Compare(run_recorded_at.ptr(), monitor_recorded_at.ptr()) > 0;
}

RecordedRun recorded_run(const py::dict& cases, py::handle case_name) {
    py::object entry = is_str(case_name) ? dict_get(cases, case_name) : py::object(py::none());
    py::object phases = is_dict(entry) ? dict_get(entry, py::str("phases")) : py::object(py::none());
    if (!is_dict(phases)) return {py::none(), false};
    py::dict phase_entries = py::reinterpret_borrow<py::dict>(phases);
    PhaseRecord run = phase_record(phase_entries, "run", false);
    PhaseRecord monitor = phase_record(phase_entries, "monitor_run", false);
    // Only a review of a finished run says "pass" or "warning"; "fail" is
    // also what a review that raised leaves, while the run may still go.
    bool ended = one_of(monitor.status, {"pass", "warning"}) &&
                 !monitor_verdict_stale(run.recorded_at, monitor.recorded_at);
    return {run.status, ended};
}

py::str get_prerequisite_case_state(Orvane& self, const py::str& prereq_case_name) {
    CachedWorkflow cached = cached_workflow(self, false);
    py::object entry = dict_get(workflow_cases(cached.document), prereq_case_name);
    if (!is_dict(entry)) return py::str("configured_not_run");
    py::object phases_value = dict_get(entry, py::str("phases"), py::dict());
    if (!is_dict(phases_value)) return py::str("configured_not_run");
    py::dict phases = py::reinterpret_borrow<py::dict>(phases_value);

    PhaseRecord monitor = phase_record(phases, "monitor_run", true);
    bool monitor_verdict = one_of(monitor.status, {"pass", "warning", "fail"});
    // With a verdict at hand the run entry only tells whether it is stale; a
    // malformed one cannot make it so.
    PhaseRecord run = phase_record(phases, "run", !monitor_verdict);
    if (!monitor_verdict_stale(run.recorded_at, monitor.recorded_at)) {
        if (one_of(monitor.status, {"pass", "warning"})) return py::str("ready");
        if (equals(monitor.status, "fail")) return py::str("failed");
        if (equals(monitor.status, "timeout")) return py::str("running");
    }
    if (one_of(run.status, {"running", "submitted", "staged"})) return py::str("running");
    return py::str("configured_not_run");
}

}  // namespace brenvik::orvane
