// A server that stops after a run step launched its cases, but before the
// cursor moved past it, leaves that step as the workflow's expected call.
// Dispatching it again would start every case a second time, two runs
// writing into one case directory. Before a run step is checked and
// dispatched (by the executor, or by hand through the gated `run` tool), the
// audit trail, and for a batch Orvane's record of its launch, are asked
// whether its cases were launched already; if so, the step is taken as done,
// with the run blocks the trail recorded, where the lifecycle-order check
// would refuse the cases as still running. The same holds for a launch of
// those cases made beside the workflow (through the Python API): it is taken
// as the step's own, which is then not launched again. A batch that was
// launched but never started is given up first, so the dispatch is then the
// one launch of its cases.
#include "common/errors.h"
#include "common/values.h"
#include "travenor/execution/execution.h"
#include "travenor/orvane_calls.h"

namespace brenvik::travenor {
namespace {

// The launch found may be a stopped server's, or one made beside the
// workflow through the Python API: the note holds for both.
const char* kLaunchedNote =
    "The run was launched already, by a server that stopped or beside this workflow; it is not launched a second "
    "time.";

// The recorded "run" phase of a case: a dictionary, or None.
py::object recorded_run(py::handle audit_cases, py::handle case_name) {
    py::object entry = is_str(case_name) ? dict_get(audit_cases, case_name) : py::object(py::none());
    py::object phases = is_dict(entry) ? dict_get(entry, py::str("phases")) : py::object(py::none());
    py::object run = is_dict(phases) ? dict_get(phases, py::str("run")) : py::object(py::none());
    return is_dict(run) ? run : py::object(py::none());
}

// One case started at once: Orvane records "running" ("submitted" under a
// scheduler) once the launcher has started it. Without that record the run
// is launched again: nothing on disk tells a launcher stopped just before
// the start from one stopped just after it, and the lifecycle order admits
// no monitor of a run the trail does not hold.
bool single_run_launched(py::handle run) {
    py::object status = dict_get(run, py::str("status"));
    return equals(status, "running") || equals(status, "submitted");
}

// A batch's cases are all staged before it is launched; whether the launch
// happened is Orvane's to tell, from the staging markers and the batch's
// launch record.
bool batch_launched(const Travenor& self, const py::dict& arguments, const py::list& case_names,
                    const py::list& runs) {
    for (py::handle run : runs) {
        if (!equals(dict_get(run, py::str("status")), "staged")) return false;
    }
    return via_orvane::_settle_batch_launch(self, required_item(arguments, "agent"),
                                            required_item(arguments, "skill"), case_names);
}

py::dict launched_result(const py::dict& arguments, const py::list& case_names, const py::list& runs) {
    py::list cases;
    for (size_t index = 0; index < case_names.size(); ++index) {
        py::object status = dict_get(runs[index], py::str("status"));
        py::dict block;
        block["phase"] = "run";
        block["status"] = status;
        block["note"] = kLaunchedNote;
        py::dict entry;
        entry["case_name"] = case_names[index];
        entry["run"] = block;
        cases.append(entry);
    }
    py::dict result;
    result["agent"] = required_item(arguments, "agent");
    result["skill"] = required_item(arguments, "skill");
    result["cases"] = cases;
    return result;
}

}  // namespace

py::object recorded_launch(Travenor& self, const py::dict& arguments) {
    py::list case_names = list_snapshot(required_item(arguments, "case_names"));
    if (case_names.empty()) return py::none();
    py::object audit = via_orvane::_load_workflow(self);
    py::object audit_cases = is_dict(audit) ? dict_get(audit, py::str("cases")) : py::object(py::none());
    if (!is_dict(audit_cases)) return py::none();
    py::list runs;
    for (py::handle case_name : case_names) {
        py::object run = recorded_run(audit_cases, case_name);
        if (run.is_none()) return py::none();  // a case the launcher never reached
        runs.append(run);
    }
    bool launched = case_names.size() == 1 ? single_run_launched(runs[0])
                                           : batch_launched(self, arguments, case_names, runs);
    return launched ? py::object(launched_result(arguments, case_names, runs)) : py::object(py::none());
}

}  // namespace brenvik::travenor
