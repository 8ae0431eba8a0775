// The cases other writers configured after this instance was made. Another
// instance or process configures cases in the same working directory; the
// registry the start-up rebuild filled lacks them. Before a name is
// answered as unknown, the registry takes in the cases the audit file
// records now, by the rebuild's own rule. A known name never comes here,
// and the document is read again only when another writer changed the
// file: a call over many unknown names reads it at most once and goes
// through its cases at most once.
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {

bool learn_recorded_cases(Orvane& self) {
    CachedWorkflow cached = cached_workflow(self, false);
    if (self.registry_read == self.workflow_reads) return false;
    return !register_recorded_cases(self, cached.document, true).empty();
}

bool knows_case_dir(Orvane& self, const py::str& case_dir) {
    if (self.case_dirs.contains(case_dir)) return true;
    return learn_recorded_cases(self) && self.case_dirs.contains(case_dir);
}

}  // namespace brenvik::orvane
