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

// The version the host gives a dict anew on every modification. The field
// is no longer meant for extensions since Python 3.12, which still keeps it
// for its dict watchers; this module is built for that host.
unsigned long long dict_version(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

}  // namespace

ValueShape::~ValueShape() { release(); }

ValueShape::ValueShape(ValueShape&& other) noexcept
    : containers_(std::move(other.containers_)), items_(std::move(other.items_)), depth_(other.depth_) {
    other.containers_.clear();
    other.items_.clear();
}

ValueShape& ValueShape::operator=(ValueShape&& other) noexcept {
    if (this != &other) {
        release();
        containers_ = std::move(other.containers_);
        items_ = std::move(other.items_);
        depth_ = other.depth_;
        other.containers_.clear();
        other.items_.clear();
    }
    return *this;
}

void ValueShape::release() {
    // Whatever a released container still holds is held by the record, or
    // was plain: releasing runs no host code of the record's own.
    for (const Container& container : containers_) Py_DECREF(container.object);
    for (PyObject* item : items_) Py_DECREF(item);
    containers_.clear();
    items_.clear();
}

std::optional<ValueShape> ValueShape::of(PyObject* value, int max_depth) {
    ValueShape shape;
    if (!shape.add(value, 0, max_depth)) return std::nullopt;
    return shape;
}

bool ValueShape::add(PyObject* value, int level, int max_depth) {
    if (is_plain_scalar(value)) return true;
    // Bounded depth also ends a container that holds itself.
    if (level >= max_depth) return false;
    if (level + 1 > depth_) depth_ = level + 1;
    if (PyDict_CheckExact(value)) {
        Py_INCREF(value);
        containers_.push_back({value, dict_version(value), 0, -1});
        Py_ssize_t position = 0;
        PyObject *key, *member;
        while (PyDict_Next(value, &position, &key, &member)) {
            if (!is_plain_scalar(key) || !add(member, level + 1, max_depth)) return false;
        }
        return true;
    }
    if (!PyList_CheckExact(value)) return false;
    Py_ssize_t size = PyList_GET_SIZE(value);
    Py_INCREF(value);
    containers_.push_back({value, 0, items_.size(), size});
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyList_GET_ITEM(value, i);
        Py_INCREF(item);
        items_.push_back(item);
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!add(PyList_GET_ITEM(value, i), level + 1, max_depth)) return false;
    }
    return true;
}

bool ValueShape::matches(PyObject* value) const {
    if (containers_.empty() || containers_.front().object != value) return false;
    // Parents come first: a container whose parent is unchanged is still
    // the one its parent holds.
    for (const Container& container : containers_) {
        if (container.size < 0) {
            if (dict_version(container.object) != container.version) return false;
            continue;
        }
        if (PyList_GET_SIZE(container.object) != container.size) return false;
        PyObject** items = reinterpret_cast<PyListObject*>(container.object)->ob_item;
        for (Py_ssize_t i = 0; i < container.size; ++i) {
            if (items[i] != items_[container.first_item + static_cast<size_t>(i)]) return false;
        }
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
    std::string text = dump_json_at(record, JsonStyle{}, kRecordLevel);
    if (saved == nullptr) {
        saved = &saved_[record];
        saved->record = py::reinterpret_borrow<py::object>(record);
    }
    // What the old shape alone still holds goes once the save is made.
    retired_.push_back(std::move(saved->shape));
    saved->shape = std::move(*shape);
    saved->text = std::move(text);
    return saved;
}

std::optional<std::string> RecordTexts::state_text(py::handle pointer, py::handle workflows) {
    if (!is_plain_scalar(pointer.ptr()) || !PyDict_CheckExact(workflows.ptr())) return std::nullopt;
    ++save_;
    std::optional<std::string> text = put_together(pointer, workflows);
    if (text) forget_unwritten();
    // Released last, the texts consistent again: the last reference to a
    // container may run host code as it goes.
    std::vector<ValueShape> retired = std::move(retired_);
    retired_.clear();
    return text;
}

std::optional<std::string> RecordTexts::put_together(py::handle pointer, py::handle workflows) {
    std::string text;
    text.reserve(last_size_ + kHeadroom);
    text += "{\n  \"active_workflow_id\": ";
    text += dump_json_at(pointer, JsonStyle{}, 1);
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
                saved->key_text = dump_json_at(workflow_id, JsonStyle{}, kRecordLevel);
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
