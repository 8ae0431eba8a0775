// The cases other writers configured after this instance was made. Another
// instance or process configures cases in the same working directory; the
// registry the start-up rebuild filled lacks them. Before a name is
// answered as unknown, the registry takes in the cases the audit file
// records now, by the rebuild's own rule. A known name never comes here,
// and the cases are gone through only when the document was read anew
// (another writer changed the file, or this instance's own cache was let
// go).
#include "common/files.h"
#include "common/paths.h"
#include "common/values.h"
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

bool case_dir_removed(const std::string& case_dir, py::handle phases) {
    return !is_directory(case_dir) && configuration_passed(phases, DamagedEntry::records_nothing);
}

bool recorded_case_removed(Orvane& self, const py::str& agent, const py::str& case_name) {
    std::optional<std::string> name = fs_name(case_name);
    if (!name || !is_plain_component(*name)) return false;
    std::string case_dir = self.case_dir_path(*name);
    // Where the directory is there (the common case), nothing more is read.
    if (is_directory(case_dir)) return false;
    try {
        CachedWorkflow cached = cached_workflow(self, false);
        py::object entry = dict_get(workflow_cases(cached.document), case_name);
        if (!is_dict(entry) || !dict_get(entry, py::str("agent")).equal(agent)) return false;
        return case_dir_removed(case_dir, entry_phases(case_name, entry, DamagedEntry::records_nothing));
    } catch (py::error_already_set& error) {
        // A file that cannot be read or parsed records nothing.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OSError)) throw;
        return false;
    }
}

}  // namespace brenvik::orvane
