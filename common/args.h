// Entry tests of typed arguments: exact host types only, so a subclass of
// str or dict fails as well as null. Operations test their arguments left to
// right before any other step.
#pragma once

#include "common/py.h"

namespace brenvik {

void require_str(py::handle value, const char* name);
void require_dict(py::handle value, const char* name);
void require_list(py::handle value, const char* name);
// An int that is not a bool.
void require_int(py::handle value, const char* name);

}  // namespace brenvik
