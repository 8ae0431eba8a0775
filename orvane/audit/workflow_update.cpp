// Read-modify-write cycles of the audit file. Several Orvane instances (in
// several processes, or in threads of one) and the skills' launchers change
// the same file; each cycle holds the exclusive lock of the companion file
// agent_workflow.json.lock from its load to its save, so no writer's change
// is lost to another's.
#include "common/file_lock.h"
#include "common/json.h"
#include "common/safe_write.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {

void update_workflow(Orvane& self, const std::function<void(py::dict& workflow)>& change) {
    ExclusiveFileLock lock(workflow_lock_path(self));
    LoadedWorkflow loaded = load_workflow_document(self, true);
    change(loaded.document);
    prepare_for_saving(loaded.document);
    std::string text = dump_json_indented(loaded.document);
    // Only the file read in this very cycle is spared a second parse: a
    // fresh document never replaces a file that was not read.
    FileIdentity read = loaded.read;
    replace_json_file(self.workflow_file_fs, text, read.known ? &read : nullptr);
}

void require_workflow_savable(Orvane& self) {
    LoadedWorkflow loaded = load_workflow_document(self, true);
    prepare_for_saving(loaded.document);
}

}  // namespace brenvik::orvane
