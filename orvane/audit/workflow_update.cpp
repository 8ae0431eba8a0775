// Read-modify-write cycles of the audit file. Several Orvane instances (in
// several processes, or in threads of one) and the skills' launchers change
// the same file; each cycle holds the exclusive lock of the companion file
// agent_workflow.json.lock from its load to the rename of what it saved, and
// advances the revision kept there, so no writer's change is lost to
// another's.
#include <fcntl.h>

#include "common/file_descriptor.h"
#include "common/json.h"
#include "common/safe_write.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {

void save_workflow_changed(Orvane& self, WorkflowLock& lock, DurableCommit& commit, const WorkflowChange* change) {
    CachedWorkflow current = cached_workflow(self, true, &lock.revision());
    // The cache's own document is written from the texts it kept.
    py::dict& texts = self.workflow_cache.case_texts;
    try {
        if (change != nullptr) {
            change->apply(current.document);
            note_case_changed(self, *change);
        }
        prepare_for_saving(current.document, &texts);
        // Written into its temporary file as it is serialised; the document
        // holds plain values only, so no plug-in code runs under the lock.
        stage_workflow_text(commit, self.workflow_file_fs, current.document, &texts);
        // Only a file read and parsed unchanged is spared a second parse: a
        // fresh document never replaces a file that was not read.
        keep_aside_if_unparsable(self.workflow_file_fs, &current.parsed_from);
        lock.rename_in(commit);
    } catch (...) {
        // The cache may hold the document half-changed.
        forget_workflow_cache(self);
        throw;
    }
    FileIdentity written = identity_of(self.workflow_file_fs);
    self.workflow_known = {written, lock.revision(), true};
    // The document written is what a parse of the file gives: every value a
    // change stores is in plain form already (plain_json_value).
    WorkflowCache& cache = self.workflow_cache;
    cache.document = current.document;
    cache.file = written;
    cache.no_file = false;
    cache.revision = lock.revision();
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
        WorkflowLock lock(self);
        save_workflow_changed(self, lock, durable, &change);
    }
    // Whoever locks the file next reads what was renamed in; the call
    // returns only once the rename is durable.
    durable.finish();
}

void require_workflow_savable(Orvane& self) {
    // Unchanged since this instance wrote it or found it savable, and still
    // readable: nothing to load again.
    std::string revision = unlocked_revision(self);
    const WorkflowKnown& known = self.workflow_known;
    if (known.savable && known.revision == revision && same_identity(known.file, identity_of(self.workflow_file_fs)) &&
        FileDescriptor(open_retrying(self.workflow_file_fs, O_RDONLY)).get() >= 0) {
        return;
    }
    CachedWorkflow current = cached_workflow(self, true, &revision);
    check_savable(current.document);
    self.workflow_known = {current.parsed_from, revision, true};
}

}  // namespace brenvik::orvane
