// Bindings of the run-lifecycle operations.
#include "common/binding.h"
#include "orvane/runs/runs.h"

namespace brenvik::orvane {

void register_runs(OrvaneClass& cls) {
    def_checked(cls, "run", &run, py::arg("agent"), py::arg("skill"), py::arg("case_names"));
    def_checked(cls, "_run_one_case", &_run_one_case, py::arg("agent"), py::arg("skill"), py::arg("skill_obj"),
                py::arg("case_name"), py::arg("submit"));
    def_checked(cls, "submit_run_batch", &submit_run_batch, py::arg("agent"), py::arg("skill"),
                py::arg("case_names"));
    def_checked(cls, "_settle_batch_launch", &_settle_batch_launch, py::arg("agent"), py::arg("skill"),
                py::arg("case_names"));
    def_checked(cls, "monitor_run", &monitor_run, py::arg("agent"), py::arg("skill"), py::arg("case_names"),
                py::arg("wait") = true, py::arg("timeout") = py::none());
    def_checked(cls, "_monitor_one_case", &_monitor_one_case, py::arg("agent"), py::arg("skill"),
                py::arg("skill_obj"), py::arg("case_name"), py::arg("wait"), py::arg("timeout") = py::none());
    def_checked(cls, "analyze", &analyze, py::arg("agent"), py::arg("skill"), py::arg("case_names"),
                py::arg("analysis_parameters") = py::none());
    def_checked(cls, "_analyze_one_case", &_analyze_one_case, py::arg("agent"), py::arg("skill"),
                py::arg("skill_obj"), py::arg("case_name"), py::arg("analysis_parameters") = py::none());
    def_checked(cls, "review_analyze", &review_analyze, py::arg("agent"), py::arg("skill"),
                py::arg("case_name") = py::none());
}

}  // namespace brenvik::orvane
