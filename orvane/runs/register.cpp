// Bindings of the run-lifecycle operations.
#include "common/binding.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {

// Each run-lifecycle operation is added to the class through def_checked; the underscore-prefixed
// ones get no docstring.
void register_runs(OrvaneClass& cls) {
    def_checked(cls, "run", &run, py::arg("agent"), py::arg("skill"), py::arg("case_names"),
                py::doc("Launches configured cases through the skill: one at once, several staged and started as one "
                        "batch (docker, native or hpc run mode); records each run."));
    // Bound to run_one_case_claimed, which takes its own LaunchClaim on this single case before
    // launching it with no batch intent; `submit` is added to every call of the skill's launcher.
    def_checked(cls, "_run_one_case", &run_one_case_claimed, py::arg("agent"), py::arg("skill"), py::arg("skill_obj"),
                py::arg("case_name"), py::arg("submit"));
    def_checked(cls, "submit_run_batch", &submit_run_batch, py::arg("agent"), py::arg("skill"), py::arg("case_names"),
                py::doc("Starts staged cases as one batch script, detached (or through the skill's scheduler "
                        "submission in hpc mode); returns its batch_name and submit_output."));
    def_checked(cls, "_launch_states", &_launch_states, py::arg("agent"), py::arg("skill"), py::arg("case_names"));
    // With the defaults, wait_budget uses WAIT_FOR_RUN_TIMEOUT_SECONDS; a false `wait` gives a
    // budget of 0.0, so a run that cannot be judged yet is answered "timeout" at once.
    def_checked(cls, "monitor_run", &monitor_run, py::arg("agent"), py::arg("skill"), py::arg("case_names"),
                py::arg("wait") = true, py::arg("timeout") = py::none(),
                py::doc("Waits, when `wait`, up to `timeout` s (default WAIT_FOR_RUN_TIMEOUT_SECONDS) for each "
                        "case's completion marker, looking every WAIT_FOR_RUN_POLL_INTERVAL_SECONDS; records the "
                        "skill's run review."));
    // Calls monitor_case with no MonitorStates and place 0, so each call reads the case's launch
    // state on its own instead of from one shared first look.
    def_checked(cls, "_monitor_one_case", &_monitor_one_case, py::arg("agent"), py::arg("skill"), py::arg("skill_obj"),
                py::arg("case_name"), py::arg("wait"), py::arg("timeout") = py::none());
    def_checked(cls, "analyze", &analyze, py::arg("agent"), py::arg("skill"), py::arg("case_names"),
                py::arg("analysis_parameters") = py::none(),
                py::doc("Runs the skill's analysis of each case, with one-call overrides of its advanced parameters, "
                        "and records the analysis and its review."));
    def_checked(cls, "_analyze_one_case", &_analyze_one_case, py::arg("agent"), py::arg("skill"), py::arg("skill_obj"),
                py::arg("case_name"), py::arg("analysis_parameters") = py::none());
    // A None case_name reviews the case the skill already has bound and raises when none is bound;
    // a named case is bound and has its inputs and parameters reloaded first.
    def_checked(cls, "review_analyze", &review_analyze, py::arg("agent"), py::arg("skill"),
                py::arg("case_name") = py::none(),
                py::doc("The skill's review of a case's analysis (the bound case when none is named), recorded; the "
                        "analysis does not run again."));
    // A "pass" or "warning" verdict on the current launch reads "ready" even while the launch
    // state would say the run is still going.
    def_checked(cls, "get_prerequisite_case_state", &get_prerequisite_case_state, py::arg("prereq_case_name"),
                py::doc("A prerequisite case's state from its recorded run and monitor phases: ready, running, "
                        "failed or configured_not_run."));
}

}  // namespace brenvik::orvane
