// JSON text of live Python values.
//
// The writer produces exactly what the host's json.dumps(allow_nan=False)
// produces for the same value: insertion order (or sorted keys), ASCII
// output with \u escapes and surrogate pairs, float repr (2.0, 1e-05,
// 1e+16), integers of any size, and the host's errors for values JSON cannot
// hold. A NaN or an infinity is refused with the host's ValueError, also
// one a float subclass hides from the host's comparisons (which the host
// would write as `inf`): no file holds a token that JSON does not have.
// So is an integer past the range of a double, which the host writes but a
// reader takes for an infinity; integers within it are written exactly.
// It reads containers as the host's encoder of the same layout does (see
// json_walk.h), so subclasses answer through their own methods. It
// refuses values nested deeper than the host can write and read back.
// Reading goes through the host's json module, which keeps key order, turns
// plain numbers into int and keeps the last of repeated keys.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/py.h"

namespace brenvik {

namespace json_detail {
class JsonBuffer;
}

// What becomes of a NaN or an infinity, and of an integer past the range of
// a double (its digits, where the tokens are written).
enum class NonFinite {
    refused,   // allow_nan=False: the text of every file
    as_null,   // null, as the answers on the wire carry it
    as_tokens  // NaN, Infinity, -Infinity: a text that never leaves memory
};

struct JsonStyle {
    bool indented = true;        // indent=2, else separators (",", ":")
    bool sort_keys = false;      // sort_keys=True
    bool text_fallback = false;  // default=str: values without a JSON form become their text
    NonFinite non_finite = NonFinite::refused;
};

// A piece of a text being written: `size` bytes at `data`, in storage of
// `capacity` bytes.
struct JsonChunk {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;
};

// Where a long text goes while it is being written, chunk by chunk, so that
// writing it out overlaps making it (common/durable_commit.h streams into a
// temporary file).
class JsonSink {
public:
    virtual ~JsonSink() = default;
    // Takes the bytes of `chunk` and leaves in it storage to fill next, or
    // none. Called with the interpreter lock held.
    virtual void accept(JsonChunk& chunk) = 0;
};

// The deepest nesting of containers a written file may hold, from the host's
// recursion limits at the time of the call, with room for its callers'
// frames. A deeper value raises RecursionError.
int json_nesting_limit();

// `levels_above`: containers that will enclose the value in the file it is
// written into, counted against the nesting limit.
std::string dump_json(py::handle value, const JsonStyle& style, int levels_above = 0);
// The same text, handed to `sink` in chunks as it is made, then `tail`.
// When it raises, part of the text may have reached the sink already.
void dump_json_to(JsonSink& sink, py::handle value, const JsonStyle& style, const std::string& tail = "");

// The length in bytes of dump_json's text, counted as it is made, without
// holding the whole text.
size_t dump_json_size(py::handle value, const JsonStyle& style);

// The length of `value` as compact JSON, for what a request will make the
// system write; a value JSON cannot hold counts for nothing (whatever would
// write it refuses it).
size_t compact_json_size(py::handle value);

// A long text written piece by piece into a sink, as dump_json_to writes
// one value: plain pieces of text, and values in the layout of `style` as
// they stand at an indentation level inside a larger value (their nesting
// counted from there). A document assembled from pieces some of which were
// written before (audit/workflow_text.cpp) reads as one written whole.
class JsonPieces {
public:
    explicit JsonPieces(JsonSink& sink);
    ~JsonPieces();
    JsonPieces(const JsonPieces&) = delete;
    JsonPieces& operator=(const JsonPieces&) = delete;

    void text(const char* data, size_t size);
    void text(const std::string& piece) { text(piece.data(), piece.size()); }
    void value(py::handle value, const JsonStyle& style, int level);
    // Hands what is left to the sink.
    void finish();

private:
    std::unique_ptr<json_detail::JsonBuffer> out_;
};

// The text of `value` as it stands at indentation `level` inside a larger
// value, for a piece kept to be written again.
std::string dump_json_at(py::handle value, const JsonStyle& style, int level);

// dump_json's text as a str, made straight from the writer's ASCII output.
py::str dump_json_str(py::handle value, const JsonStyle& style);

// The layout of every JSON file the system writes: json.dumps(value, indent=2).
std::string dump_json_indented(py::handle value);

// The value as a later reader of the file will see it:
// json.loads(json.dumps(value, indent=2)). Plain dicts, lists, str, int,
// float, bool and None only, so writing it later runs no host code of the
// value's own; `levels_above` as for dump_json. A NaN or an infinity is
// refused, or taken as `non_finite` says.
py::object plain_json_value(py::handle value, int levels_above = 0, NonFinite non_finite = NonFinite::refused);

// A NaN or an infinity (or an integer past the range of a double) within a
// value, where the host's json.dumps(value, indent=2) meets it first,
// reading the value as it does: the number, and its place as steps `.<key>`
// and `[<index>]` from the value ("" for the value itself).
struct NonFiniteMember {
    py::str path;
    py::object number;
};

// The first NaN or infinity (or integer past the range of a double) of
// `value` (json_non_finite.cpp); none when it holds none, and when it cannot
// be written anyway (no JSON form, nested too deeply), which whoever writes
// it reports.
std::optional<NonFiniteMember> first_non_finite(py::handle value);

// The same among the items of a list, where no code of the caller's runs
// (json_plain_values.cpp): the items are looked into only while they are
// made of exact dicts, lists and tuples, texts, numbers (subclasses taken
// by their values, not their comparisons), booleans and None. The scan ends
// at the first such number, or at the first other value (none found then),
// and says how many leading items it read whole before the item it ended
// in: those need no other look.
struct PlainItemsScan {
    std::optional<NonFiniteMember> found;
    size_t whole_items = 0;
};
PlainItemsScan first_plain_non_finite(const py::list& items);

// A new copy of a value the host's json read (plain dicts and lists of
// texts, numbers, booleans and None): every dict and list copied, the
// immutable rest shared. A document kept in memory is handed out this way,
// as if it had just been read: nothing the receiver changes reaches it.
py::object copy_plain_json(py::handle value);

// bytes -> str as UTF-8; strict decoding raises UnicodeDecodeError, the
// lenient form drops undecodable bytes.
py::str decode_utf8(const std::string& bytes, bool drop_undecodable);

// json.loads(text).
py::object parse_json(py::handle text);

// True when `error` is the host's json.JSONDecodeError.
bool is_json_decode_error(const py::error_already_set& error);

}  // namespace brenvik
