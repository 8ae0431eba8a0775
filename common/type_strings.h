// The type strings that input and advanced-parameter metadata declare, and
// the one rule by which a received value matches them. Orvane's validators
// and the scenario engine both judge values with it, so a value the engine
// accepts at build time is not refused when its step runs.
//
// In problem texts a received value is named by its host type name
// (`type_name`: "str", "int", "float", "bool", "NoneType", "list", "dict")
// and quoted by its host representation (`py::repr`).
#pragma once

#include "common/py.h"

namespace brenvik {

// Standard inputs know "list[list[float]]"; advanced parameters do not.
enum class TypeVocabulary { standard_inputs, advanced_parameters };

// Whether `value` matches the declared `type_string`: "str", "int" (no
// bool), "float" (int or float, no bool), "list[str]", "list[float]" and,
// for standard inputs, "list[list[float]]". A declared type that is not
// text, or any other text (compared exactly), matches nothing. Null matches
// no type string: the null rules belong to the callers.
bool matches_type_string(py::handle type_string, py::handle value, TypeVocabulary vocabulary);

// A value supplied for a standard input, judged against the input's metadata
// (a mapping read through its own get()): null is accepted while the
// metadata's `default` is null or absent; otherwise the declared `type`
// decides.
bool input_value_accepted(py::handle metadata, py::handle value);

// A new value of an advanced parameter, judged against the parameter's
// metadata dictionary: null is accepted while the stored `value` is null;
// otherwise the declared `type` decides.
bool advanced_value_accepted(py::handle metadata, py::handle value);

}  // namespace brenvik
