// Readiness of a prerequisite case: a monitor verdict on its current
// launch, else how far that launch has come.
//
// The verdict is read before the launch state, on purpose. "ready" means a
// verdict of "pass" or "warning": a run that ended is not ready until it
// is judged. A "fail" recorded on the current launch is "failed" even while
// the launch state finds the run still going (a review that raised): the
// user has been told of a failure and decides what follows. Where the launch
// state finds no launch, a "timeout" on record still reads "running": an
// audit file written before launches were counted, or by another writer,
// may record a monitor's "timeout" and no run phase the launch state can
// take, and its readiness has always been read from that word.
#include "common/errors.h"
#include "common/values.h"
#include "common/verdicts.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {
namespace {

// Whether a launch of the case has run, runs or may still begin, as its
// kind's row has it: the case is then running until a verdict says
// otherwise. A batch left pending whose process cannot be told gone may
// still begin; the next launch of its cases gives it up first.
bool launch_may_run(const LaunchState& state) {
    switch (launch_kind(state.kind).may_run) {
        case MayRun::yes:
            return true;
        case MayRun::if_untold:
            return !state.unknown_why.is_none();
        case MayRun::no:
            break;
    }
    return false;
}

}  // namespace

py::str get_prerequisite_case_state(Orvane& self, const py::str& prereq_case_name) {
    CachedWorkflow cached = cached_workflow(self, false);
    py::object entry = dict_get(workflow_cases(cached.document), prereq_case_name);
    py::object phases = entry_phases(prereq_case_name, entry, DamagedEntry::records_nothing);
    if (phases.is_none()) return py::str("configured_not_run");

    py::object monitor = required_phase(phases, "monitor_run");
    py::object monitor_status = phase_field(monitor, "status");
    bool monitor_verdict = is_verdict(monitor_status);
    // With a verdict at hand the run entry only tells whether it is about
    // this launch; a malformed one cannot make it otherwise.
    py::object run = monitor_verdict ? recorded_phase(phases, "run") : required_phase(phases, "run");
    if (monitor_on_current_launch(run, monitor)) {
        if (is_passing_verdict(monitor_status)) return py::str("ready");
        if (is_failure(monitor_status)) return py::str("failed");
    }
    py::dict case_entry = py::reinterpret_borrow<py::dict>(entry);
    // The pair the entry names (texts only), for asking its skill about its jobs.
    LaunchStates states(self, text_field(case_entry, "agent"), text_field(case_entry, "skill"), false);
    LaunchState state = states.of(prereq_case_name);
    if (state.kind == Launch::lost) return py::str("failed");
    if (launch_may_run(state)) return py::str("running");
    if (monitor_on_current_launch(run, monitor) && is_unfinished(monitor_status)) return py::str("running");
    return py::str("configured_not_run");
}

}  // namespace brenvik::orvane
