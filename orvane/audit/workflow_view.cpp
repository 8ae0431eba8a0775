// The audit document as this instance knows it. Every lifecycle call reads
// the audit file (inputs of a case, phases the order check needs), and a
// sweep's file holds every case: read again each time, a case would cost as
// much as all the cases before it. The document read or written last is
// kept with the identity of its file (device, inode, size, change and
// modification times) and read again only once another writer (another
// instance, another process, a skill's launcher) has replaced or changed
// the file.
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {
namespace {

bool view_current(const Orvane& self) {
    const WorkflowView& view = self.workflow_view;
    if (view.document.is_none()) return false;
    if (view.no_file) return !is_regular_file(self.workflow_file_fs);
    return same_file_state(view.file, identity_of(self.workflow_file_fs));
}

}  // namespace

bool holds_kept_document(const Orvane& self) {
    return self.view_holder.holds > 0 && self.view_holder.thread == std::this_thread::get_id();
}

ViewClaim::ViewClaim(Orvane& self) : self_(&self) {
    ViewHolder& holder = self.view_holder;
    if (holder.holds > 0 && holder.thread != std::this_thread::get_id()) {
        self_ = nullptr;
        return;
    }
    holder.thread = std::this_thread::get_id();
    ++holder.holds;
}

ViewClaim::~ViewClaim() {
    if (self_ != nullptr) --self_->view_holder.holds;
}

CurrentWorkflow current_workflow(Orvane& self, bool strict) {
    if (!holds_kept_document(self)) {
        // Another thread's document: the file is read as another process
        // reads it, and that thread's records still open are not in it.
        LoadedWorkflow loaded = load_workflow_document(self, strict);
        return {loaded.document, loaded.read};
    }
    WorkflowView& view = self.workflow_view;
    if (view_current(self)) {
        return {py::reinterpret_borrow<py::dict>(view.document), view.no_file ? FileIdentity{} : view.file};
    }
    // Dropped first: whatever fails below leaves nothing stale behind.
    forget_workflow_view(self);
    LoadedWorkflow loaded = load_workflow_document(self, strict);
    for (const auto& change : self.deferred_records.changes) change.apply(loaded.document);
    // Kept only as the parse of a file that stood still while it was read,
    // or as the fresh document where there is no file: a document that
    // stands in for an unreadable or unparsable file is no file's content.
    if (loaded.no_file || loaded.read.known) {
        view.document = loaded.document;
        view.file = loaded.read;
        view.no_file = loaded.no_file;
    }
    return {loaded.document, loaded.read};
}

void forget_workflow_view(Orvane& self) { self.workflow_view = WorkflowView{}; }

void note_case_changed(Orvane& self, const WorkflowChange& change) {
    if (change.case_name.is_none()) return;
    PyObject* texts = self.workflow_view.case_texts.ptr();
    if (PyDict_DelItem(texts, change.case_name.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

RecordedWorkflow recorded_workflow(Orvane& self) {
    ViewClaim claim(self);
    py::dict document = current_workflow(self, false).document;
    return {std::move(claim), document};
}

py::dict _load_workflow(Orvane& self) {
    return py::reinterpret_steal<py::dict>(copy_plain_json(recorded_workflow(self).document).release());
}

}  // namespace brenvik::orvane
