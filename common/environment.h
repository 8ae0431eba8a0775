// Settings read from the process environment when a module loads.
#pragma once

#include "common/py.h"

namespace brenvik {

// float(os.environ.get(name, fallback)), a number of seconds: the host's
// text-to-float rules (surrounding blanks, underscores between digits, inf
// and nan in any case). A text that is no number raises a ValueError that
// names the setting, the value and what it takes, which stops the import
// that asked.
py::float_ seconds_from_environment(const char* name, const char* fallback);

}  // namespace brenvik
