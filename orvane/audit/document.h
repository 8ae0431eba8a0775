// The audit document: its shape rules (shared with every reader of the
// document elsewhere, through audit.h), loading as the loader and as a
// read-modify-write cycle see it, and the save's checks and layout.
#pragma once

#include <string>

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
// identity of the file as this load read and parsed it, unknown otherwise.
struct LoadedWorkflow {
    py::dict document;
    FileIdentity read;
};

// `strict`: a file that exists but cannot be opened or read raises its
// OsError instead of loading fresh, so that no save can take the fresh
// document for the file's content.
LoadedWorkflow load_workflow_document(Orvane& self, bool strict);

// The save's checks and layout, before anything is written: `cases` and
// every case entry must be objects; phases go in the fixed order.
void prepare_for_saving(py::dict& document);

// <workflow_file>.lock: the companion file every read-modify-write of the
// audit file locks, the skills' launchers included (README).
std::string workflow_lock_path(const Orvane& self);

}  // namespace brenvik::orvane
