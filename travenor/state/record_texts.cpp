#include "travenor/state/record_texts.h"

#include <utility>

#include "common/json.h"
#include "common/values.h"

namespace brenvik::travenor {
namespace {

// Depth of a record in the state document: the document, then the registry.
constexpr int kRecordLevel = 2;
// Room for the records added since the last save, so the text is rarely
// copied while it grows.
constexpr size_t kHeadroom = 64 * 1024;

bool is_plain_scalar(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || value == Py_None ||
           value == Py_True || value == Py_False;
}

}  // namespace

ValueShape::~ValueShape() { release(); }

ValueShape::ValueShape(ValueShape&& other) noexcept
    : nodes_(std::move(other.nodes_)), depth_(other.depth_) {
    other.nodes_.clear();
}

ValueShape& ValueShape::operator=(ValueShape&& other) noexcept {
    if (this != &other) {
        release();
        nodes_ = std::move(other.nodes_);
        depth_ = other.depth_;
        other.nodes_.clear();
    }
    return *this;
}

void ValueShape::release() {
    // Only scalars are held: releasing them runs no host code.
    for (const Node& node : nodes_) Py_XDECREF(node.scalar);
    nodes_.clear();
}

std::optional<ValueShape> ValueShape::of(PyObject* value, int max_depth) {
    ValueShape shape;
    if (!shape.add(value, 0, max_depth)) return std::nullopt;
    return shape;
}

bool ValueShape::add(PyObject* value, int level, int max_depth) {
    if (is_plain_scalar(value)) {
        Py_INCREF(value);
        nodes_.push_back({value, 0});
        return true;
    }
    // Bounded depth also ends a container that holds itself.
    if (level >= max_depth) return false;
    if (level + 1 > depth_) depth_ = level + 1;
    if (PyDict_CheckExact(value)) {
        nodes_.push_back({nullptr, PyDict_GET_SIZE(value)});
        Py_ssize_t position = 0;
        PyObject *key, *member;
        while (PyDict_Next(value, &position, &key, &member)) {
            if (!is_plain_scalar(key)) return false;
            Py_INCREF(key);
            nodes_.push_back({key, 0});
            if (!add(member, level + 1, max_depth)) return false;
        }
        return true;
    }
    if (PyList_CheckExact(value)) {
        Py_ssize_t size = PyList_GET_SIZE(value);
        nodes_.push_back({nullptr, -size - 1});
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!add(PyList_GET_ITEM(value, i), level + 1, max_depth)) return false;
        }
        return true;
    }
    return false;
}

bool ValueShape::matches(PyObject* value) const {
    size_t position = 0;
    return matches_at(value, position) && position == nodes_.size();
}

bool ValueShape::matches_at(PyObject* value, size_t& position) const {
    if (position >= nodes_.size()) return false;
    const Node& node = nodes_[position++];
    if (node.scalar != nullptr) return value == node.scalar;
    if (node.entries >= 0) {
        if (!PyDict_CheckExact(value) || PyDict_GET_SIZE(value) != node.entries) return false;
        Py_ssize_t at = 0;
        PyObject *key, *member;
        while (PyDict_Next(value, &at, &key, &member)) {
            if (position >= nodes_.size() || nodes_[position++].scalar != key) return false;
            if (!matches_at(member, position)) return false;
        }
        return true;
    }
    if (!PyList_CheckExact(value) || PyList_GET_SIZE(value) != -node.entries - 1) return false;
    for (Py_ssize_t i = 0; i < -node.entries - 1; ++i) {
        if (!matches_at(PyList_GET_ITEM(value, i), position)) return false;
    }
    return true;
}

RecordTexts::Saved* RecordTexts::text_of(PyObject* record, int max_depth) {
    auto found = saved_.find(record);
    Saved* saved = found == saved_.end() ? nullptr : &found->second;
    if (saved != nullptr && saved->shape.depth() <= max_depth &&
        (saved->save == save_ || saved->shape.matches(record))) {
        return saved;
    }
    std::optional<ValueShape> shape = ValueShape::of(record, max_depth);
    if (!shape) return nullptr;
    // A plain value: its writing runs no host code.
    std::string text = dump_json_indented_at(record, kRecordLevel);
    if (saved == nullptr) {
        saved = &saved_[record];
        saved->record = py::reinterpret_borrow<py::object>(record);
    }
    saved->shape = std::move(*shape);
    saved->text = std::move(text);
    return saved;
}

std::optional<std::string> RecordTexts::state_text(py::handle pointer, py::handle workflows) {
    if (!is_plain_scalar(pointer.ptr()) || !PyDict_CheckExact(workflows.ptr())) return std::nullopt;
    ++save_;
    std::optional<std::string> text = put_together(pointer, workflows);
    if (text) forget_unwritten();
    return text;
}

std::optional<std::string> RecordTexts::put_together(py::handle pointer, py::handle workflows) {
    std::string text;
    text.reserve(last_size_ + kHeadroom);
    text += "{\n  \"active_workflow_id\": ";
    text += dump_json_indented_at(pointer, 1);
    text += ",\n  \"workflows\": ";
    // The nesting limit follows the host's recursion limit, which may have
    // been lowered since a text was made.
    const int max_depth = json_nesting_limit() - kRecordLevel;
    // Each entry held while the texts are made.
    auto entries = dict_entries(workflows);
    if (entries.empty()) {
        text += "{}";
    } else {
        const char* separator = "{\n    ";
        for (const auto& [workflow_id, record] : entries) {
            // Only text keys are written as themselves.
            Saved* saved = PyUnicode_CheckExact(workflow_id.ptr()) ? text_of(record.ptr(), max_depth) : nullptr;
            if (saved == nullptr) return std::nullopt;
            if (!saved->key.is(workflow_id)) {
                saved->key_text = dump_json_indented_at(workflow_id, kRecordLevel);
                saved->key = workflow_id;
            }
            saved->save = save_;
            text += separator;
            text += saved->key_text;
            text += ": ";
            text += saved->text;
            separator = ",\n    ";
        }
        text += "\n  }";
    }
    text += "\n}\n";
    last_size_ = text.size();
    return text;
}

void RecordTexts::forget_unwritten() {
    // Released only once the map is consistent again: the last reference to
    // a record may run host code as it goes.
    std::vector<Saved> dropped;
    for (auto entry = saved_.begin(); entry != saved_.end();) {
        if (entry->second.save == save_) {
            ++entry;
            continue;
        }
        dropped.push_back(std::move(entry->second));
        entry = saved_.erase(entry);
    }
}

}  // namespace brenvik::travenor
