// The audit document: its shape rules (shared with every reader of the
// document elsewhere, through audit.h), loading as the loader and as a
// read-modify-write cycle see it, and the save's checks and layout.
#pragma once

#include <string>

#include "common/durable_commit.h"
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

// A hold on the instance's kept document (workflow_view.cpp). The kept
// document is one thread's at a time: its holder reads and changes it, and
// may release the interpreter lock in between (waiting for the file lock,
// writing the file, a skill's code between two records of a batch), so
// another thread meanwhile reads and writes the file as another process
// would, without touching the kept document. A thread may claim again what
// it holds. `held()`: whether this claim got it.
class ViewClaim {
public:
    explicit ViewClaim(Orvane& self);
    ~ViewClaim();
    ViewClaim(ViewClaim&& other) noexcept : self_(other.self_) { other.self_ = nullptr; }
    ViewClaim(const ViewClaim&) = delete;
    ViewClaim& operator=(const ViewClaim&) = delete;
    ViewClaim& operator=(ViewClaim&&) = delete;

    bool held() const { return self_ != nullptr; }

private:
    Orvane* self_;
};

// Whether this thread holds the kept document.
bool holds_kept_document(const Orvane& self);

// The document as it stands (workflow_view.cpp): for the thread that holds
// the kept document, the kept document, read again (as
// load_workflow_document reads) only when the file changed since, with the
// deferred records applied; for any other thread, the file as
// load_workflow_document reads it. `parsed_from` is the file the document
// was parsed from, unknown for a fresh one. Whatever changes the document
// must forget the view when it fails half-way.
struct CurrentWorkflow {
    py::dict document;
    FileIdentity parsed_from;
};
CurrentWorkflow current_workflow(Orvane& self, bool strict);
void forget_workflow_view(Orvane& self);
// After `change` was applied to the view's document: the text kept for the
// entry it changed is no longer that entry's.
void note_case_changed(Orvane& self, const WorkflowChange& change);

// Stages `document` as the new audit file in `commit`: the text
// json.dumps(document, indent=2) gives. With `texts` (the view's, for the
// view's own document), each case entry still the same, unchanged object is
// written from the text kept there, so a record over a large file writes
// out anew only what changed; `texts` then holds this text's entries
// (workflow_text.cpp).
void stage_workflow_text(DurableCommit& commit, const std::string& path, const py::dict& document,
                         py::dict* texts);
// The text `texts` keeps of this very entry under the case name (a
// borrowed bytes object), or null.
PyObject* kept_text(const py::dict& texts, py::handle case_name, py::handle entry);

// Under the audit file's lock: the document as it stands, `change` (when
// given) applied, saved through `commit` (staged, flushed and renamed, not
// finished); the view then holds what was written and nothing is deferred
// any more (workflow_update.cpp).
void save_workflow_changed(Orvane& self, DurableCommit& commit, const WorkflowChange* change);

// Deferring a record into the open batch of this thread (record_batch.cpp).
bool defers_records(const Orvane& self);
void defer_record(Orvane& self, const WorkflowChange& change, DurableCommit* commit);

// The save's checks and layout, before anything is written: `cases` and
// every case entry must be objects; phases go in the fixed order. With
// `texts`, an entry whose text is kept there is known to be in order.
void prepare_for_saving(py::dict& document, const py::dict* texts = nullptr);
// The same checks alone, leaving the document as it is.
void check_savable(const py::dict& document);

// <workflow_file>.lock: the companion file every read-modify-write of the
// audit file locks, the skills' launchers included (README).
std::string workflow_lock_path(const Orvane& self);

}  // namespace brenvik::orvane
