#include "orvane/runs/run_mode.h"

#include "common/errors.h"
#include "common/problem_text.h"
#include "common/values.h"

namespace brenvik::orvane {

py::str read_run_mode() {
    py::object environ = py::module_::import("os").attr("environ");
    return environ.attr("get")("ORVANE_RUN_MODE", "").attr("strip")().attr("lower")();
}

bool is_batch_mode(py::handle mode) { return equals(mode, "docker") || equals(mode, "native") || equals(mode, "hpc"); }

namespace {

// Where the run mode comes from and what it takes: whoever reads the refusal
// (an agent relaying it, an engineer) can only mend it outside the call.
py::str batch_mode_error(py::handle mode) {
    py::str now = py::len(mode) == 0 ? py::str("unset or empty") : py::str("\"{}\"").format(shown_text(mode));
    return py::str(
               "submit_run_batch() is only available when run_mode is Docker, Native, or HPC. The run mode is "
               "ORVANE_RUN_MODE (now {}): set it to \"native\", \"docker\" or \"hpc\" in the environment of the "
               "process that launches the runs (for brenvik-mcp, the server's environment when it starts).")
        .format(now);
}

}  // namespace

void require_batch_launch(py::handle mode, size_t case_count) {
    if (!is_batch_mode(mode)) {
        raise(PyExc_ValueError, batch_mode_error(mode));
    }
    if (case_count == 0) raise(PyExc_ValueError, "submit_run_batch() requires at least one staged case_name.");
}

}  // namespace brenvik::orvane
