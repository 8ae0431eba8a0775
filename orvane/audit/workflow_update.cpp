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

void save_workflow_changed(Orvane& self, DurableCommit& commit, const WorkflowChange* change) {
    // Held to the end of the cycle, which releases the interpreter lock on
    // its way: while another thread holds the kept document (its batch's
    // records still open in it), this cycle reads and writes the file as
    // another process would.
    ViewClaim claim(self);
    const bool own_view = claim.held();
    CurrentWorkflow current = current_workflow(self, true);
    // The view's own document is written from the texts it kept.
    py::dict* texts = own_view ? &self.workflow_view.case_texts : nullptr;
    try {
        if (change != nullptr) {
            change->apply(current.document);
            if (own_view) note_case_changed(self, *change);
        }
        prepare_for_saving(current.document, texts);
        // Written into its temporary file as it is serialised; the document
        // holds plain values only, so no plug-in code runs under the lock.
        stage_workflow_text(commit, self.workflow_file_fs, current.document, texts);
        // Only a file read and parsed unchanged is spared a second parse: a
        // fresh document never replaces a file that was not read.
        keep_aside_if_unparsable(self.workflow_file_fs, &current.parsed_from);
        commit.flush_and_rename();
    } catch (...) {
        // The view may hold the document half-changed.
        if (own_view) forget_workflow_view(self);
        throw;
    }
    FileIdentity written = identity_of(self.workflow_file_fs);
    self.workflow_known_good = self.workflow_known_savable = written;
    if (!own_view) return;
    // The document written is what a parse of the file gives: every value a
    // change stores is in plain form already (plain_json_value).
    WorkflowView& view = self.workflow_view;
    view.document = current.document;
    view.file = written;
    view.no_file = false;
    self.deferred_records.changes.clear();
}

void update_workflow(Orvane& self, const WorkflowChange& change, DurableCommit* commit) {
    if (defers_records(self)) {
        defer_record(self, change, commit);
        return;
    }
    DurableCommit own_commit;
    DurableCommit& durable = commit != nullptr ? *commit : own_commit;
    {
        ExclusiveFileLock lock(workflow_lock_path(self));
        save_workflow_changed(self, durable, &change);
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
    ViewClaim claim(self);
    CurrentWorkflow current = current_workflow(self, true);
    check_savable(current.document);
    self.workflow_known_savable = current.parsed_from;
}

}  // namespace brenvik::orvane
