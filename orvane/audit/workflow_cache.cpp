// The workflow cache: the audit document as this instance knows it. Every
// lifecycle call reads the audit file (inputs of a case, phases the order
// check needs), and a sweep's file holds every case: read again each time, a
// case would cost as much as all the cases before it. The document read or
// written last is kept with the revision the lock file held then and the
// identity of the file (device, inode, size, change and modification
// times), and read again once another writer (another instance, another
// process, a skill's launcher) has replaced or changed the file: one that
// follows the lock protocol advances the revision; a writer that does not
// know it still changes the identity on most file systems.
#include "common/files.h"
#include "common/json.h"
#include "orvane/audit/audit.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {
namespace {

bool cache_current(const Orvane& self, const std::string& revision) {
    const WorkflowCache& cache = self.workflow_cache;
    if (cache.document.is_none() || cache.revision != revision) return false;
    if (cache.no_file) return !is_regular_file(self.workflow_file_fs);
    return same_identity(cache.file, identity_of(self.workflow_file_fs));
}

}  // namespace

CachedWorkflow cached_workflow(Orvane& self, bool strict, const std::string* revision_read) {
    // Read before the file. Every writer advances it after its rename (this
    // system's writers before it too): found the same at the next look, it
    // means no writer renamed a file in since it was read, so the document
    // read after it is still the file's. A look that falls between a
    // writer's advance and its rename may read either file; the advance
    // after the rename makes the next look read it again.
    std::string revision = revision_read != nullptr ? *revision_read : unlocked_revision(self);
    WorkflowCache& cache = self.workflow_cache;
    if (cache_current(self, revision)) {
        return {py::reinterpret_borrow<py::dict>(cache.document), cache.no_file ? FileIdentity{} : cache.file};
    }
    // Dropped first: whatever fails below leaves nothing stale behind.
    forget_workflow_cache(self);
    LoadedWorkflow loaded = load_workflow_document(self, strict);
    for (const auto& change : self.deferred_records.changes) change.apply(loaded.document);
    ++self.workflow_reads;
    if (loaded.read.known) self.workflow_known = {loaded.read, revision, false};
    // Kept only as the parse of a file that stood still while it was read,
    // or as the fresh document where there is no file: a document that
    // stands in for an unreadable or unparsable file is no file's content.
    if (loaded.no_file || loaded.read.known) {
        cache.document = loaded.document;
        cache.file = loaded.read;
        cache.no_file = loaded.no_file;
        cache.revision = std::move(revision);
    }
    return {loaded.document, loaded.read};
}

void forget_workflow_cache(Orvane& self) { self.workflow_cache = WorkflowCache{}; }

void note_case_changed(Orvane& self, const WorkflowChange& change) {
    if (change.case_name.is_none()) return;
    PyObject* texts = self.workflow_cache.case_texts.ptr();
    if (PyDict_DelItem(texts, change.case_name.ptr()) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

py::dict _load_workflow(Orvane& self) {
    return py::reinterpret_steal<py::dict>(copy_plain_json(cached_workflow(self, false).document).release());
}

}  // namespace brenvik::orvane
