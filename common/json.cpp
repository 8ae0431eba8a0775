/*
 * Entry points of the JSON writer, with a few helpers beside it. Each writing makes a JsonBuffer,
 * with or without a sink, and has write_json or write_json_at fill it under a depth allowance
 * taken from json_nesting_limit. It then takes the text as a std::string or a str, or hands what
 * is left to the sink. Copying, UTF-8 decoding and parsing of values that were read sit alongside,
 * and parsing goes through the host's json module.
 */
#include "common/json.h"

#include <algorithm>

#include "common/errors.h"
#include "common/json_detail.h"

namespace brenvik {
namespace {

// The host's C-level recursion limit, which bounds how deep its json reads.
#if defined(Py_C_RECURSION_LIMIT)
constexpr int kHostCRecursionLimit = Py_C_RECURSION_LIMIT;
#elif defined(C_RECURSION_LIMIT)
constexpr int kHostCRecursionLimit = C_RECURSION_LIMIT;
#else
constexpr int kHostCRecursionLimit = 1500;
#endif

// Room left below the host's limits for the frames of whoever writes or
// reads the file: the host's indented writer spends one interpreter frame
// per level on top of its caller's, its reader one C-level recursion.
constexpr int kNestingMargin = 200;

}  // namespace

int json_nesting_limit() {
    // The smaller of the two host limits less the margin, never below 1. A recursion limit of 1000
    // and a C limit of 1500 give 800, and a recursion limit lowered to 150 gives 1 rather than
    // -50.
    return std::max(std::min(Py_GetRecursionLimit(), kHostCRecursionLimit) - kNestingMargin, 1);
}

std::string dump_json(py::handle value, const JsonStyle& style, int levels_above) {
    json_detail::JsonBuffer out(nullptr);
    // levels_above shrinks the allowance so the whole file stays within the limit: with a limit of
    // 800 and 2 enclosing levels, the value may nest 798 deep.
    json_detail::write_json(out, value, style, json_nesting_limit() - levels_above);
    return out.take_text();
}

namespace {

// Counts what it is handed and gives the same storage back to be filled again.
class CountingSink : public JsonSink {
public:
    void accept(JsonChunk& chunk) override {
        // The chunk is emptied but keeps its storage, which the buffer's next chunk reuses when it
        // is large enough, so counting a long text allocates little.
        counted += chunk.size;
        chunk.size = 0;
    }
    size_t counted = 0;
};

}  // namespace

size_t dump_json_size(py::handle value, const JsonStyle& style) {
    CountingSink sink;
    dump_json_to(sink, value, style);
    return sink.counted;
}

size_t compact_json_size(py::handle value) {
    try {
        return dump_json_size(value, JsonStyle{.indented = false});
    } catch (py::error_already_set& error) {
        // Only errors that is_ordinary accepts mean the value has no JSON text and count as zero;
        // any other propagates.
        if (!is_ordinary(error)) throw;
        return 0;
    }
}

py::str dump_json_str(py::handle value, const JsonStyle& style) {
    json_detail::JsonBuffer out(nullptr);
    json_detail::write_json(out, value, style, json_nesting_limit());
    // The str the buffer grew is shrunk to the written length and returned without its bytes being
    // copied.
    return out.take_str();
}

void dump_json_to(JsonSink& sink, py::handle value, const JsonStyle& style, const std::string& tail) {
    json_detail::JsonBuffer out(&sink);
    json_detail::write_json(out, value, style, json_nesting_limit());
    out.append(tail.data(), tail.size());
    out.flush_to_sink();
}

JsonPieces::JsonPieces(JsonSink& sink) : out_(std::make_unique<json_detail::JsonBuffer>(&sink)) {}

JsonPieces::~JsonPieces() = default;

void JsonPieces::text(const char* data, size_t size) { out_->append(data, size); }

void JsonPieces::value(py::handle value, const JsonStyle& style, int level) {
    json_detail::write_json_at(*out_, value, style, json_nesting_limit(), level);
}

// Must be called, because the buffer's destructor does not flush: without it, the bytes of the
// last partial chunk never reach the sink.
void JsonPieces::finish() { out_->flush_to_sink(); }

std::string dump_json_at(py::handle value, const JsonStyle& style, int level) {
    json_detail::JsonBuffer out(nullptr);
    json_detail::write_json_at(out, value, style, json_nesting_limit(), level);
    return out.take_text();
}

std::string dump_json_indented(py::handle value) { return dump_json(value, JsonStyle{}); }

py::object plain_json_value(py::handle value, int levels_above, NonFinite non_finite) {
    json_detail::JsonBuffer out(nullptr);
    json_detail::write_json(out, value, JsonStyle{.non_finite = non_finite}, json_nesting_limit() - levels_above);
    // The round trip through the host's json means the result holds only what json.loads makes,
    // whatever types the value had.
    return parse_json(out.take_str());
}

namespace {

PyObject* copied(PyObject* value);

PyObject* copied_dict(PyObject* dict) {
    // A shallow copy comes first, and only values that are exact dicts or lists are then replaced
    // by copies of their own; every other value stays shared.
    PyObject* copy = PyDict_Copy(dict);
    if (copy == nullptr) return nullptr;
    Py_ssize_t position = 0;
    PyObject *key, *item;
    while (PyDict_Next(dict, &position, &key, &item)) {
        if (!PyDict_CheckExact(item) && !PyList_CheckExact(item)) continue;
        PyObject* inner = copied(item);
        // Replacing the value of a present key leaves the order, and the
        // iteration over the original, as they are.
        if (inner == nullptr || PyDict_SetItem(copy, key, inner) != 0) {
            // inner may be null here. The partial copy is released, and the error that made the
            // step fail stays set.
            Py_XDECREF(inner);
            Py_DECREF(copy);
            return nullptr;
        }
        Py_DECREF(inner);
    }
    return copy;
}

PyObject* copied_list(PyObject* list) {
    Py_ssize_t size = PyList_GET_SIZE(list);
    PyObject* copy = PyList_New(size);
    if (copy == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* inner = copied(PyList_GET_ITEM(list, i));
        if (inner == nullptr) {
            Py_DECREF(copy);
            return nullptr;
        }
        PyList_SET_ITEM(copy, i, inner);
    }
    return copy;
}

PyObject* copied(PyObject* value) {
    bool dict = PyDict_CheckExact(value);
    // Subclasses of dict and list are not copied: like the immutable values, they are shared
    // through a new reference.
    if (!dict && !PyList_CheckExact(value)) return Py_NewRef(value);
    // Counts against the host's recursion limit, so a very deep value raises RecursionError
    // instead of exhausting the C stack. Each entry is paired with the leave below.
    if (Py_EnterRecursiveCall(" while copying a JSON value")) return nullptr;
    PyObject* copy = dict ? copied_dict(value) : copied_list(value);
    Py_LeaveRecursiveCall();
    return copy;
}

}  // namespace

py::object copy_plain_json(py::handle value) {
    PyObject* copy = copied(value.ptr());
    // copied returns null only with a Python error set.
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

py::str decode_utf8(const std::string& bytes, bool drop_undecodable) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          drop_undecodable ? "ignore" : "strict");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

namespace {

py::object json_module() { return py::module_::import("json"); }

}  // namespace

py::object parse_json(py::handle text) { return json_module().attr("loads")(text); }

bool is_json_decode_error(const py::error_already_set& error) {
    return error.matches(json_module().attr("JSONDecodeError"));
}

}  // namespace brenvik
