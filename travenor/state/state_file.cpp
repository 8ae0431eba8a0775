// agent_state.json: the engine's registry and active pointer, reloaded when
// the engine is constructed and rewritten whole on every save. A file the
// load cannot take in counts as empty and never stops the engine; it is kept
// aside before the first save would overwrite it.
#include <cerrno>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/safe_write.h"
#include "common/values.h"
#include "travenor/constants.h"
#include "travenor/state/state.h"

namespace brenvik::travenor {
namespace {

// A file whose content did not parse (undecodable bytes, no JSON, nesting
// too deep to read) holds nothing the engine can use.
bool is_unparsable(const py::error_already_set& error) {
    return error.matches(PyExc_ValueError) || error.matches(PyExc_RecursionError);
}

// The parsed state document, or None when there is none to take in; `usable`
// turns false when a file is there but cannot be read or parsed.
py::object read_state_document(const std::string& path, bool& usable) {
    usable = true;
    int error_number = 0;
    auto content = try_read_file(path, error_number);
    if (!content) {
        usable = error_number == ENOENT;
        return py::none();
    }
    try {
        return parse_json(decode_utf8(*content, false));
    } catch (py::error_already_set& error) {
        if (!is_unparsable(error)) throw;
        usable = false;
        return py::none();
    }
}

void mark_unusable(Travenor& self, const FileIdentity& seen) {
    self.state_file_unusable = true;
    self.state_unusable_identity = seen;
}

}  // namespace

Travenor::Travenor(py::object orvane_instance, const py::str& work_dir_text)
    : orvane(std::move(orvane_instance)), active_workflow_id(py::none()) {
    std::string work_dir_fs = absolute_normalized(fs_path(work_dir_text));
    work_dir = py_path(work_dir_fs);
    state_file_fs = path_join(work_dir_fs, "agent_state.json");
    state_file = py_path(state_file_fs);
    workflows = py::dict();
    _load_state(*this);
}

Travenor create_travenor(py::object orvane, const py::str& work_dir) { return Travenor(std::move(orvane), work_dir); }

void _load_state(Travenor& self) {
    FileIdentity seen = identity_of(self.state_file_fs);
    bool usable = true;
    py::object document = read_state_document(self.state_file_fs, usable);
    if (!usable) return mark_unusable(self, seen);
    if (document.is_none()) return;  // no file yet
    if (!is_dict(document)) return mark_unusable(self, seen);

    py::object stored_workflows = dict_get(document, py::str("workflows"));
    if (is_dict(stored_workflows)) {
        self.workflows = py::reinterpret_borrow<py::dict>(stored_workflows);
    } else if (!stored_workflows.is_none()) {
        // A registry of another kind would be lost by the next save.
        mark_unusable(self, seen);
    }
    // Only a text can name a record; anything else, unhashable values
    // included, leaves the pointer null.
    py::object pointer = dict_get(document, py::str("active_workflow_id"));
    if (is_str(pointer) && _is_resumable(self, dict_get(self.workflows, pointer))) {
        self.active_workflow_id = pointer;
    }
    if (!self.state_file_unusable && same_identity(seen, identity_of(self.state_file_fs))) {
        self.state_known_good = seen;
    }
}

bool _is_resumable(Travenor&, py::handle workflow) {
    if (!is_dict(workflow)) return false;
    if (!is_scenario_name(dict_get(workflow, py::str("scenario")))) return false;
    if (!is_phase_name(dict_get(workflow, py::str("phase")))) return false;
    for (const char* member : {"payload", "bindings", "expected_tool_call"}) {
        if (!is_dict(dict_get(workflow, py::str(member)))) return false;
    }
    return true;
}

namespace {

// The whole document as the host's json writes it, with the closing line
// feed.
std::string document_text(const Travenor& self) {
    py::dict document;
    document["active_workflow_id"] = self.active_workflow_id;
    document["workflows"] = self.workflows;
    std::string text = dump_json_indented(document);
    text += '\n';
    return text;
}

}  // namespace

void _save_state(Travenor& self) {
    // Made whole before the file is touched: a value JSON cannot hold fails
    // here and the file keeps its previous content.
    std::string text = document_text(self);
    // Only the very file the load could not take in is kept aside; one that
    // appeared since is judged by the replacement itself. Anything but a
    // regular file at the path makes the replacement fail, moving nothing.
    if (self.state_file_unusable && is_regular_file(self.state_file_fs) &&
        same_identity(self.state_unusable_identity, identity_of(self.state_file_fs))) {
        keep_aside(self.state_file_fs);
    }
    self.state_file_unusable = false;
    replace_json_file(self.state_file_fs, text, &self.state_known_good);
}

}  // namespace brenvik::travenor
