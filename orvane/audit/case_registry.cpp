// The cases other writers configured after this instance was made. Another
// instance or process configures cases in the same working directory; the
// registry the start-up rebuild filled lacks them. Before a name is
// answered as unknown, the registry takes in the cases the audit file
// records now, by the rebuild's own rule. A known name never comes here,
// and the cases are gone through only when the document was read anew
// (another writer changed the file, or this instance's own cache was let
// go).
#include "orvane/audit/audit.h"

namespace brenvik::orvane {

bool learn_recorded_cases(Orvane& self) {
    try {
        return !register_recorded_cases(self, true).empty();
    } catch (py::error_already_set& error) {
        // A file that cannot be read or parsed now teaches nothing: the name
        // gets the answer it had without it, and the file stays as it is.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OSError)) throw;
        return false;
    }
}

bool knows_case_dir(Orvane& self, const py::str& case_dir) {
    if (self.case_dirs.contains(case_dir)) return true;
    return learn_recorded_cases(self) && self.case_dirs.contains(case_dir);
}

}  // namespace brenvik::orvane
