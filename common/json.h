// JSON text of live Python values.
//
// The writer produces exactly what the host's json.dumps produces for the
// same value: insertion order (or sorted keys), ASCII output with \u escapes
// and surrogate pairs, float repr (2.0, 1e-05, 1e+16), NaN and Infinity,
// integers of any size, and the host's errors for values JSON cannot hold.
// Reading goes through the host's json module, which keeps key order, turns
// plain numbers into int and keeps the last of repeated keys.
#pragma once

#include <string>

#include "common/py.h"

namespace brenvik {

struct JsonStyle {
    bool indented = true;       // indent=2, else separators (",", ":")
    bool sort_keys = false;     // sort_keys=True
    bool text_fallback = false; // default=str: values without a JSON form become their text
};

std::string dump_json(py::handle value, const JsonStyle& style);

// The layout of every JSON file the system writes: json.dumps(value, indent=2).
std::string dump_json_indented(py::handle value);
// The compact sorted-key form used to compare tool calls.
std::string dump_json_compact_sorted(py::handle value);

// bytes -> str as UTF-8; strict decoding raises UnicodeDecodeError, the
// lenient form drops undecodable bytes.
py::str decode_utf8(const std::string& bytes, bool drop_undecodable);

// json.loads(text).
py::object parse_json(py::handle text);

// True when `error` is the host's json.JSONDecodeError.
bool is_json_decode_error(const py::error_already_set& error);

}  // namespace brenvik
