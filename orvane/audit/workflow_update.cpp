// Read-modify-write cycles of the audit file. Several Orvane instances (in
// several processes, or in threads of one) and the skills' launchers change
// the same file; each cycle holds the exclusive lock of the companion file
// agent_workflow.json.lock from its load to the rename of what it saved, so
// no writer's change is lost to another's.
#include <fcntl.h>

#include "common/file_descriptor.h"
#include "common/file_lock.h"
#include "common/json.h"
#include "common/safe_write.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {

void update_workflow(Orvane& self, const std::function<void(py::dict& workflow)>& change, DurableCommit* commit) {
    DurableCommit own_commit;
    DurableCommit& durable = commit != nullptr ? *commit : own_commit;
    {
        ExclusiveFileLock lock(workflow_lock_path(self));
        LoadedWorkflow loaded = load_workflow_document(self, true);
        change(loaded.document);
        prepare_for_saving(loaded.document);
        // Written into its temporary file as it is serialised; the document
        // holds plain values only, so no plug-in code runs under the lock.
        durable.replace_with_json(self.workflow_file_fs, loaded.document, JsonStyle{});
        // Only the file read in this very cycle is spared a second parse: a
        // fresh document never replaces a file that was not read.
        keep_aside_if_unparsable(self.workflow_file_fs, &loaded.read);
        durable.flush_and_rename();
        self.workflow_known_good = self.workflow_known_savable = identity_of(self.workflow_file_fs);
    }
    // Whoever locks the file next reads what was renamed in; the call
    // returns only once the rename is durable.
    durable.finish();
}

void require_workflow_savable(Orvane& self) {
    // Unchanged since this instance wrote it or found it savable, and still
    // readable: nothing to load again.
    if (same_file_state(self.workflow_known_savable, identity_of(self.workflow_file_fs)) &&
        FileDescriptor(open_retrying(self.workflow_file_fs, O_RDONLY)).get() >= 0) {
        return;
    }
    LoadedWorkflow loaded = load_workflow_document(self, true);
    prepare_for_saving(loaded.document);
    self.workflow_known_savable = loaded.read;
}

}  // namespace brenvik::orvane
