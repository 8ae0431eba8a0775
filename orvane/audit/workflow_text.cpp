// The text of the audit file. A sweep's file holds thousands of cases, and
// a record changes one of them: the text of every entry is kept from the
// last time the document was written, and only the entries changed since
// are written anew. The pieces assemble into exactly what
// json.dumps(document, indent=2) gives (common/json.h, JsonPieces).
#include "common/json.h"
#include "common/values.h"
#include "orvane/audit/document.h"

namespace brenvik::orvane {
namespace {

const JsonStyle kLayout{};

// Indentation of the members of the document (level 1) and of `cases`
// (level 2), each after a line break.
const char kFirstMember[] = "\n  ";
const char kNextMember[] = ",\n  ";
const char kFirstCase[] = "\n    ";
const char kNextCase[] = ",\n    ";
const char kCasesEnd[] = "\n  }";

bool exact_text_keys(py::handle mapping) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping.ptr(), &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// Written in pieces: a plain dict with text keys, and `cases`, when it is a
// plain dict, with text keys too. Anything else is written whole.
bool writes_in_pieces(const py::dict& document) {
    if (!PyDict_CheckExact(document.ptr()) || !exact_text_keys(document)) return false;
    py::object cases = dict_get(document, py::str("cases"));
    return !PyDict_CheckExact(cases.ptr()) || exact_text_keys(cases);
}

// `"<case name>": <entry>` as it stands among the cases.
py::bytes case_text(py::handle case_name, py::handle entry) {
    std::string text = dump_json_at(case_name, kLayout, 2);
    text += ": ";
    text += dump_json_at(entry, kLayout, 2);
    return py::bytes(text);
}

void write_cases(JsonPieces& out, const py::dict& cases, const py::dict& kept, py::dict& texts) {
    out.text("{", 1);
    bool first = true;
    for (const auto& [case_name, entry] : dict_entries(cases)) {
        out.text(first ? kFirstCase : kNextCase, first ? sizeof kFirstCase - 1 : sizeof kNextCase - 1);
        first = false;
        PyObject* kept_one = kept_text(kept, case_name, entry);
        py::object text = kept_one != nullptr ? py::reinterpret_borrow<py::object>(kept_one)
                                              : py::object(case_text(case_name, entry));
        texts[case_name] = py::make_tuple(entry, text);
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(text.ptr(), &data, &size) != 0) throw py::error_already_set();
        out.text(data, static_cast<size_t>(size));
    }
    out.text(kCasesEnd, sizeof kCasesEnd - 1);
}

void write_in_pieces(JsonSink& sink, const py::dict& document, py::dict& texts) {
    JsonPieces out(sink);
    py::dict kept = texts;
    texts = py::dict();
    out.text("{", 1);
    bool first = true;
    for (const auto& [key, value] : dict_entries(document)) {
        out.text(first ? kFirstMember : kNextMember, first ? sizeof kFirstMember - 1 : sizeof kNextMember - 1);
        first = false;
        out.value(key, kLayout, 1);
        out.text(": ", 2);
        if (equals(key, "cases") && PyDict_CheckExact(value.ptr()) && PyDict_GET_SIZE(value.ptr()) > 0) {
            write_cases(out, py::reinterpret_borrow<py::dict>(value), kept, texts);
        } else {
            out.value(value, kLayout, 1);
        }
    }
    out.text(first ? "}" : "\n}", first ? 1 : 2);
    out.finish();
}

}  // namespace

PyObject* kept_text(const py::dict& texts, py::handle case_name, py::handle entry) {
    PyObject* kept = PyDict_GetItemWithError(texts.ptr(), case_name.ptr());
    if (kept == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    return PyTuple_GET_ITEM(kept, 0) == entry.ptr() ? PyTuple_GET_ITEM(kept, 1) : nullptr;
}

void stage_workflow_text(DurableCommit& commit, const std::string& path, const py::dict& document, py::dict* texts) {
    if (texts == nullptr || !writes_in_pieces(document)) {
        if (texts != nullptr) *texts = py::dict();
        return commit.replace_with_json(path, document, kLayout);
    }
    commit.replace_streamed(path, [&](JsonSink& sink) { write_in_pieces(sink, document, *texts); });
}

}  // namespace brenvik::orvane
