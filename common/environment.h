// Settings read from the process environment when a module loads.
#pragma once

#include "common/py.h"

namespace brenvik {

// float(os.environ.get(name, fallback)): the host's text-to-float rules
// (surrounding blanks, underscores between digits, inf and nan in any case).
// A text that is no number raises the host's ValueError, which stops the
// import that asked.
py::float_ float_from_environment(const char* name, const char* fallback);

}  // namespace brenvik
