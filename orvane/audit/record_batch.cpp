// The records of one call over many cases, written in one read-modify-write
// of the audit file when the call ends. A sweep's file holds every case:
// rewritten for every record, the file would cost each case as much as all
// the cases before it.
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {

namespace {

// The batch's files made durable part-way (a call over many cases, a case
// named twice). When that fails, files of earlier cases may be renamed in
// that a crash could still take back: no record may name them, so the batch
// is given up whole, and its commit puts back what its files replaced.
template <typename Step>
void settle_or_give_up(Orvane& self, Step&& step) {
    try {
        step();
    } catch (...) {
        self.deferred_records.given_up = std::current_exception();
        throw;
    }
}

}  // namespace

bool defers_records(const Orvane& self) { return self.deferred_records.depth > 0; }

void defer_record(Orvane& self, const WorkflowChange& change, DurableCommit* commit) {
    // Applied at once, so that later cases of the call read what earlier
    // ones recorded, and a record the document refuses fails its own case.
    CachedWorkflow current = cached_workflow(self, true);
    try {
        change.apply(current.document);
        note_case_changed(self, change);
        if (commit != nullptr) {
            settle_or_give_up(self, [&] { self.deferred_records.files->absorb(std::move(*commit)); });
        }
    } catch (...) {
        // The cache holds the change, the batch does not.
        forget_workflow_cache(self);
        throw;
    }
    self.deferred_records.changes.push_back(change);
}

size_t deferred_record_count(const Orvane& self) { return self.deferred_records.changes.size(); }

void settle_deferred_file(Orvane& self, const std::string& path) {
    if (!defers_records(self)) return;
    DurableCommit& files = *self.deferred_records.files;
    if (files.stages_replacement_of(path)) settle_or_give_up(self, [&] { files.settle_staged(); });
}

RecordBatch::RecordBatch(Orvane& self) : self_(self) {
    DeferredRecords& deferred = self.deferred_records;
    if (deferred.depth++ > 0) return;
    deferred.files = std::make_unique<DurableCommit>();
    outermost_ = true;
}

RecordBatch::~RecordBatch() {
    if (outermost_) {
        close();
    } else {
        --self_.deferred_records.depth;
    }
}

void RecordBatch::close() {
    DeferredRecords& deferred = self_.deferred_records;
    if (deferred.depth == 0) return;
    // Records not written are no longer part of the document.
    if (!deferred.changes.empty()) forget_workflow_cache(self_);
    deferred.changes.clear();
    deferred.files.reset();
    deferred.given_up = nullptr;
    deferred.depth = 0;
}

void RecordBatch::commit() {
    if (!outermost_) return;
    DeferredRecords& deferred = self_.deferred_records;
    if (deferred.depth == 0) return;
    std::unique_ptr<DurableCommit> files = std::move(deferred.files);
    // Closed whatever happens: a failed commit's records are lost with its
    // error, and the files staged for them are removed.
    struct Closing {
        RecordBatch& batch;
        ~Closing() { batch.close(); }
    } closing{*this};
    // Raised again: the case it failed may have been handled, and later
    // cases went on deferring records that will never be written. Where the
    // same error is still on its way out of the call, it travels alone
    // (common/cleanup.h).
    if (deferred.given_up) {
        lost_records_ = true;
        std::rethrow_exception(deferred.given_up);
    }
    if (deferred.changes.empty()) {
        // Nothing to record: files staged without a record name nothing.
        return;
    }
    try {
        WorkflowLock lock(self_);
        save_workflow_changed(self_, lock, *files, nullptr);
    } catch (...) {
        lost_records_ = true;
        throw;
    }
    // The records are in from here: a failing flush of their directory is
    // reported, and takes none of them back.
    files->finish();
}

}  // namespace brenvik::orvane
