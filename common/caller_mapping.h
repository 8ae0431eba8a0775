// A caller's mapping read the way the host's json reads it: a plain dict by
// its own entries, a dict subclass through its own items(), so an override
// is honoured exactly as when the value is serialised. The snapshot is a new
// plain dict holding every key and value it read, so a container the caller
// changes during the call cannot change what is being judged.
#pragma once

#include "common/py.h"

namespace brenvik {

// `mapping` must be a dict (a subclass included). Items that are not pairs
// fail as they fail json ("items must return 2-tuples").
py::dict mapping_as_read(py::handle mapping);

}  // namespace brenvik
