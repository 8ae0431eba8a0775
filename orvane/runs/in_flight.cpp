// Whether a launch of a case is still in flight: a second launch would put
// two runs into one case directory, each writing the other's files. The
// audit trail tells whether the case was launched; only its files tell
// whether that run has ended, since nothing records the end of a run that
// was never monitored. A case never launched costs no look at its files.
#include "common/errors.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/run_files.h"
#include "orvane/runs/runs.h"
#include "orvane/validation/case_lookup.h"
#include "orvane/validation/lifecycle_responses.h"

namespace brenvik::orvane {
namespace {

bool launch_in_flight(Orvane& self, const py::str& agent, const py::str& skill, const py::dict& cases,
                      py::handle case_name, bool give_up) {
    RecordedRun run = recorded_run(cases, case_name);
    if (run.ended) return false;
    const bool staged = equals(run.status, "staged");
    if (!staged && !equals(run.status, "running") && !equals(run.status, "submitted")) return false;
    // Only a registered case name is a plain directory of the working
    // directory; any other has no files to look at.
    if (registered_case(self, case_name).is_none()) return false;
    std::string case_dir = fs_path(registered_case_dir(self, case_name));
    // A batch launch takes its cases' staging markers once it has started
    // them; a marker still there was launched only if its batch started.
    if (staged && is_regular_file(path_join(case_dir, kRunStagedMarker)) &&
        !staging_started(self, agent, skill, case_dir, give_up)) {
        return false;
    }
    return !is_regular_file(path_join(case_dir, kRunFinishedMarker));
}

}  // namespace

py::list launches_in_flight(Orvane& self, const py::str& agent, const py::str& skill, py::handle case_names,
                            bool give_up) {
    // The audit file as it stands now, read once per call.
    CachedWorkflow workflow = cached_workflow(self, false);
    py::dict cases = workflow_cases(workflow.document);
    py::list flying;
    py::set seen;
    // A name listed twice is one case: its second run follows the first. The
    // audit trail knows a case by its full name only, which a caller may
    // shorten.
    for (py::handle listed : list_snapshot(case_names)) {
        if (!is_str(listed)) continue;
        py::str name = full_case_name(agent, py::reinterpret_borrow<py::str>(listed));
        if (seen.contains(name)) continue;
        seen.add(name);
        if (launch_in_flight(self, agent, skill, cases, name, give_up)) flying.append(name);
    }
    return flying;
}

void refuse_launches_in_flight(Orvane& self, const char* operation, const py::str& agent, const py::str& skill,
                               py::handle case_names) {
    // Looked at first without changing anything, so that a refused call
    // changes nothing; then the batches a stopped launch left unstarted are
    // given up, one of which may have started meanwhile.
    py::list flying = launches_in_flight(self, agent, skill, case_names, false);
    if (flying.empty()) flying = launches_in_flight(self, agent, skill, case_names, true);
    if (flying.empty()) return;
    raise(PyExc_RuntimeError,
          cat(launch_in_flight_message(operation, flying), " ", launch_in_flight_action(agent, skill, flying)));
}

}  // namespace brenvik::orvane
