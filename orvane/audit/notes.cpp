// Case-relative notes: absolute paths of the case become "<case>/...",
// other paths under the working directory become relative to it, and bare
// log file names get the case name in front.
#include <string>

#include "common/paths.h"
#include "common/values.h"
#include "orvane/audit/audit.h"

namespace brenvik::orvane {
namespace {

std::u32string to_u32(py::handle text) {
    Py_UCS4* data = PyUnicode_AsUCS4Copy(text.ptr());
    if (data == nullptr) throw py::error_already_set();
    std::u32string result(reinterpret_cast<char32_t*>(data), static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(data);
    return result;
}

py::str from_u32(const std::u32string& text) {
    PyObject* result =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

// Every non-overlapping occurrence, scanned left to right.
std::u32string replace_all(const std::u32string& text, const std::u32string& from, const std::u32string& to) {
    if (from.empty()) return text;
    std::u32string result;
    size_t position = 0;
    for (;;) {
        size_t found = text.find(from, position);
        if (found == std::u32string::npos) break;
        result.append(text, position, found - position);
        result += to;
        position = found + from.size();
    }
    result.append(text, position, std::u32string::npos);
    return result;
}

bool is_name_char(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// A word character as the host's regular expressions see one in text.
bool is_word_char(char32_t c) { return c == '_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }

// End of a bare log name "log_<name chars>.txt" starting at `start`, or npos.
// Among the possible ends the longest is taken, and the character after it
// must not be a word character.
size_t log_name_end(const std::u32string& text, size_t start) {
    static const std::u32string prefix = U"log_";
    static const std::u32string suffix = U".txt";
    if (text.compare(start, prefix.size(), prefix) != 0) return std::u32string::npos;
    size_t run_end = start + prefix.size();
    while (run_end < text.size() && is_name_char(text[run_end])) ++run_end;
    // The name part needs at least one character before ".txt".
    size_t shortest_end = start + prefix.size() + 1 + suffix.size();
    for (size_t end = run_end; end >= shortest_end; --end) {
        if (text.compare(end - suffix.size(), suffix.size(), suffix) != 0) continue;
        if (end < text.size() && is_word_char(text[end])) continue;
        return end;
    }
    return std::u32string::npos;
}

// Prefixes bare log names with "<case>/". A name right after a letter,
// digit, "_", ".", "/" or "-" is part of something else (a path already
// prefixed, a longer word) and stays as it is.
std::u32string prefix_log_names(const std::u32string& text, const std::u32string& case_name) {
    std::u32string result;
    size_t position = 0;
    size_t copied = 0;
    while (position < text.size()) {
        bool free_start = position == 0 || !(is_name_char(text[position - 1]) || text[position - 1] == '/');
        size_t end = free_start ? log_name_end(text, position) : std::u32string::npos;
        if (end == std::u32string::npos) {
            ++position;
            continue;
        }
        result.append(text, copied, position - copied);
        result += case_name + U"/";
        result.append(text, position, end - position);
        position = copied = end;
    }
    result.append(text, copied, std::u32string::npos);
    return result;
}

}  // namespace

py::object _format_case_note(Orvane& self, const py::object& note, const py::str& case_dir) {
    if (!is_str(note)) return note;
    std::string case_dir_fs = absolute_normalized(fs_path(case_dir));
    std::u32string absolute_case = to_u32(py_path(case_dir_fs));
    std::u32string case_name = to_u32(py_path(base_name(case_dir_fs)));
    std::u32string absolute_work = to_u32(py_path(absolute_normalized(self.work_dir_fs)));

    std::u32string text = to_u32(note);
    text = replace_all(text, absolute_case + U"/", case_name + U"/");
    text = replace_all(text, absolute_case, case_name);
    text = replace_all(text, absolute_work + U"/", U"");
    text = prefix_log_names(text, case_name);
    return from_u32(text);
}

py::object _format_case_result_notes(Orvane& self, const py::object& result, const py::str& case_dir) {
    if (!is_dict(result)) return result;
    // Read as the host's json reads it, since the copy is what gets recorded.
    py::dict copy = copy_items(result);
    if (copy.contains("note")) copy["note"] = _format_case_note(self, copy["note"], case_dir);
    return copy;
}

}  // namespace brenvik::orvane
