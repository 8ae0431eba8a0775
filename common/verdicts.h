// The words a monitor judges a run by. A run's results may be used once its
// verdict passes; "timeout" is no verdict, only that the run is not done.
// Every reader compares them here, so that no two readers differ on a word.
#pragma once

#include "common/py.h"

namespace brenvik {

// The status of a phase that passed: a monitor's verdict, or a
// configuration that was accepted.
inline constexpr const char* kPassStatus = "pass";

// "pass" or "warning": the run's results may be used.
bool is_passing_verdict(py::handle status);
// "fail": the monitor judged the run failed; in a run phase, the launch
// itself failed.
bool is_failure(py::handle status);
// A passing verdict or "fail": the run was judged.
bool is_verdict(py::handle status);
// "timeout": the monitor found the run not done yet.
bool is_unfinished(py::handle status);

}  // namespace brenvik
