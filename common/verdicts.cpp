#include "common/verdicts.h"

#include "common/values.h"

namespace brenvik {

bool is_passing_verdict(py::handle status) { return equals(status, "pass") || equals(status, "warning"); }

bool is_verdict(py::handle status) { return is_passing_verdict(status) || equals(status, "fail"); }

}  // namespace brenvik
