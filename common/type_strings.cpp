/*
 * Judges host values against declared type strings. Small predicates test the host type with C-API
 * checks, is_list_of applies one of them to each list element, and matches_type_string picks a
 * predicate by the declared text. The two accept functions first apply a null rule read from the
 * metadata, then hand over to matches_type_string.
 */
#include "common/type_strings.h"

#include "common/values.h"

namespace brenvik {
namespace {

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

// The host's bool is a subclass of int, so it is excluded explicitly.
bool is_integer(py::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

// A declared float also takes an int, but not a bool.
bool is_number(py::handle value) { return is_integer(value) || PyFloat_Check(value.ptr()); }

// A list whose every element passes; the host's own iteration is used and
// each element is held while it is judged, so a list that changes under a
// subclass's __iter__ is read as the host reads it.
template <typename Element>
bool is_list_of(py::handle value, Element element_matches) {
    // List subclasses pass this check too; a tuple does not.
    if (!PyList_Check(value.ptr())) return false;
    for (py::handle item : py::iter(value)) {
        py::object held = py::reinterpret_borrow<py::object>(item);
        if (!element_matches(held)) return false;
    }
    return true;
}

bool is_float_row(py::handle value) { return is_list_of(value, is_number); }

}  // namespace

bool matches_type_string(py::handle type_string, py::handle value, TypeVocabulary vocabulary) {
    if (!PyUnicode_Check(type_string.ptr())) return false;
    // An exact comparison: "List[str]" or " str" matches nothing.
    auto declared = [&](const char* text) { return PyUnicode_CompareWithASCIIString(type_string.ptr(), text) == 0; };
    if (declared("str")) return is_text(value);
    if (declared("int")) return is_integer(value);
    if (declared("float")) return is_number(value);
    if (declared("list[str]")) return is_list_of(value, is_text);
    if (declared("list[float]")) return is_list_of(value, is_number);
    // For advanced parameters this declaration falls through and matches nothing.
    if (vocabulary == TypeVocabulary::standard_inputs && declared("list[list[float]]")) {
        return is_list_of(value, is_float_row);
    }
    return false;
}

bool input_value_accepted(py::handle metadata, py::handle value) {
    // Read through the mapping's own get, so a missing default reads as None and null is then
    // accepted.
    py::object read = py::reinterpret_borrow<py::object>(metadata).attr("get");
    if (value.is_none() && read("default").is_none()) return true;
    return matches_type_string(read("type"), value, TypeVocabulary::standard_inputs);
}

bool advanced_value_accepted(py::handle metadata, py::handle value) {
    // dict_get falls back to None, so a missing stored value counts as null.
    if (value.is_none() && dict_get(metadata, py::str("value")).is_none()) return true;
    return matches_type_string(dict_get(metadata, py::str("type")), value, TypeVocabulary::advanced_parameters);
}

}  // namespace brenvik
