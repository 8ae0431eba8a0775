// The words a monitor judges a run by. A run's results may be used once its
// verdict passes; "timeout" is no verdict, only that the run is not done.
#pragma once

#include "common/py.h"

namespace brenvik {

// "pass" or "warning": the run's results may be used.
bool is_passing_verdict(py::handle status);
// A passing verdict or "fail": the run was judged.
bool is_verdict(py::handle status);

}  // namespace brenvik
