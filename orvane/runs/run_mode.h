// The run mode (ORVANE_RUN_MODE) and what batch launches require of it.
#pragma once

#include "common/py.h"

namespace brenvik::orvane {

// Surrounding whitespace removed, lower-cased; "" when unset.
py::str read_run_mode();

// "docker", "native" and "hpc" stage cases and launch batches.
bool is_batch_mode(py::handle mode);

// A batch launch needs one of those modes (checked first) and at least one
// case; raises the value error that says which is missing.
void require_batch_launch(py::handle mode, size_t case_count);

}  // namespace brenvik::orvane
