#include "orvane/runs/run_mode.h"

#include "common/errors.h"
#include "common/values.h"

namespace brenvik::orvane {

py::str read_run_mode() {
    py::object environ = py::module_::import("os").attr("environ");
    return environ.attr("get")("ORVANE_RUN_MODE", "").attr("strip")().attr("lower")();
}

bool is_batch_mode(py::handle mode) { return equals(mode, "docker") || equals(mode, "native") || equals(mode, "hpc"); }

void require_batch_launch(py::handle mode, size_t case_count) {
    if (!is_batch_mode(mode)) {
        raise(PyExc_ValueError, "submit_run_batch() is only available when run_mode is Docker, Native, or HPC.");
    }
    if (case_count == 0) raise(PyExc_ValueError, "submit_run_batch() requires at least one staged case_name.");
}

}  // namespace brenvik::orvane
