// The audit document: its shape rules (shared with every reader of the
// document elsewhere, through audit.h), loading as the loader and as a
// read-modify-write cycle see it, and the save's checks and layout.
#pragma once

#include <string>

#include "common/durable_commit.h"
#include "common/file_lock.h"
#include "common/py.h"
#include "common/safe_write.h"
#include "orvane/orvane.h"

namespace brenvik::orvane {

// The `cases` object of a loaded document, created when absent; anything
// but an object there fails.
py::dict workflow_cases(py::dict& workflow);

// One case's entry; anything but an object fails, naming the case.
py::dict workflow_case_entry(py::handle case_name, py::handle entry);

// The document a load found: the file's (missing top-level keys added), or
// a fresh one when there is no file or it does not parse. `read` is the
// identity of the file as this load read and parsed it, unknown otherwise;
// `no_file`: there was no regular file.
struct LoadedWorkflow {
    py::dict document;
    FileIdentity read;
    bool no_file = false;
};

// `strict`: a file that exists but cannot be opened or read raises its
// OsError instead of loading fresh, so that no save can take the fresh
// document for the file's content.
LoadedWorkflow load_workflow_document(Orvane& self, bool strict);

// The audit file's lock (<workflow_file>.lock, the companion file every
// read-modify-write of the audit file locks, the skills' launchers
// included), held for one cycle (workflow_lock.cpp). Its holder finds in the
// lock file the revision every writer that follows the lock protocol
// (docs/working-directory.md, "The lock protocol for other writers")
// advances after it has replaced the audit file: a revision other than the
// one the workflow cache holds means another writer replaced the file,
// whatever its timestamps and the device say.
class WorkflowLock {
public:
    explicit WorkflowLock(const Orvane& self);
    // The revision the lock file holds (as this holder last wrote it).
    const std::string& revision() const { return revision_; }
    // The commit's audit file renamed over the old one, the revision
    // advanced before and after: a failure to advance it first leaves the
    // file as it was, and a reader that meanwhile took the revision of the
    // moment of the rename reads the file again once the second advance is
    // made (which, once the file is renamed, is not allowed to fail the
    // call).
    void rename_in(DurableCommit& commit);

private:
    void advance();

    ExclusiveFileLock lock_;
    std::string revision_;
};

// The lock file's revision as it stands, read without the lock (an empty
// text when there is no lock file). Read before the audit file: a writer
// that renames a file in after this read advances the revision after its
// rename, so the same revision found at a later look means the file read
// is still the one in place.
std::string unlocked_revision(const Orvane& self);

// The document as it stands (workflow_cache.cpp): the workflow cache's,
// read again (as load_workflow_document reads) only when another writer
// replaced the file since (the lock file's revision, or the file's identity,
// differs), with the open batch's records applied. `revision`: the lock
// file's, as the caller read it (under the cycle's lock, or unlocked before
// the call); without it, it is read unlocked here. `parsed_from` is
// the file the document was parsed from, unknown for a fresh one. Whatever
// changes the document must forget the cache when it fails half-way.
struct CachedWorkflow {
    py::dict document;
    FileIdentity parsed_from;
};
CachedWorkflow cached_workflow(Orvane& self, bool strict, const std::string* revision = nullptr);
void forget_workflow_cache(Orvane& self);
// After `change` was applied to the cached document: the text kept for the
// entry it changed is no longer that entry's.
void note_case_changed(Orvane& self, const WorkflowChange& change);

// Stages `document` as the new audit file in `commit`: the text
// json.dumps(document, indent=2) gives. With `texts` (the workflow cache's,
// for its own document), each case entry still the same, unchanged object is
// written from the text kept there, so a record over a large file writes
// out anew only what changed; `texts` then holds this text's entries
// (workflow_text.cpp).
void stage_workflow_text(DurableCommit& commit, const std::string& path, const py::dict& document, py::dict* texts);
// The text `texts` keeps of this very entry under the case name (a
// borrowed bytes object), or null.
PyObject* kept_text(const py::dict& texts, py::handle case_name, py::handle entry);

// Under the audit file's lock: the document as it stands, `change` (when
// given) applied, saved through `commit` (staged, flushed and renamed, not
// finished), and the revision advanced; the workflow cache then holds what
// was written and nothing is deferred any more (workflow_update.cpp).
void save_workflow_changed(Orvane& self, WorkflowLock& lock, DurableCommit& commit, const WorkflowChange* change);

// Deferring a record into the open batch (record_batch.cpp).
bool defers_records(const Orvane& self);
void defer_record(Orvane& self, const WorkflowChange& change, DurableCommit* commit);

// The save's checks and layout, before anything is written: `cases` and
// every case entry must be objects; phases go in the fixed order. With
// `texts`, an entry whose text is kept there is known to be in order.
void prepare_for_saving(py::dict& document, const py::dict* texts = nullptr);
// The same checks alone, leaving the document as it is; also that it holds
// no NaN or infinity, which no save could write.
void check_savable(const py::dict& document);

}  // namespace brenvik::orvane
