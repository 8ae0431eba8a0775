/*
 * Sorts a run's status text into passing, failed, judged or unfinished by comparing it with fixed
 * words, so every reader agrees on them.
 */
#include "common/verdicts.h"

#include "common/values.h"

namespace brenvik {

bool is_passing_verdict(py::handle status) { return equals(status, kPassStatus) || equals(status, "warning"); }

bool is_failure(py::handle status) { return equals(status, "fail"); }

// "timeout" matches neither side, so an unfinished run counts as unjudged.
bool is_verdict(py::handle status) { return is_passing_verdict(status) || is_failure(status); }

bool is_unfinished(py::handle status) { return equals(status, "timeout"); }

}  // namespace brenvik
