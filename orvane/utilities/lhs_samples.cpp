// LHS sample sets: each call draws one Latin hypercube design with the
// outside sampler, writes it into the next numbered sample folder and
// records it under `utilities` of the audit file.
#include <cerrno>

#include "common/durable_commit.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/safe_write.h"
#include "common/time_text.h"
#include "common/values.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/utilities/utilities.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {
namespace {

const char* const kSamplerModule = "brenvik.base.lhs";
const char* const kSamplerFunction = "generate_lhs_samples";
const char* const kSampleFile = "training_samples.json";

// The sampler, looked up anew on every call so that a missing one fails
// this operation alone; a missing function fails as `from ... import` does.
py::object lhs_sampler() {
    py::module_ module = py::module_::import(kSamplerModule);
    try {
        return module.attr(kSamplerFunction);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
    }
    py::object import_error =
        py::handle(PyExc_ImportError)(cat("cannot import name '", kSamplerFunction, "' from '", kSamplerModule, "'"),
                                      py::arg("name") = kSamplerModule);
    PyErr_SetObject(PyExc_ImportError, import_error.ptr());
    throw py::error_already_set();
}

// Bounds the sampler cannot draw from (non-finite, reversed, not numbers)
// are refused before a folder is taken, in the validator's words.
void require_valid_bounds(Orvane& self, const py::dict& parameter_bounds, const py::int_& n_samples) {
    py::list problems = validate_lhs_input(self, parameter_bounds, n_samples);
    if (problems.empty()) return;
    raise(PyExc_ValueError, cat("Invalid `parameter_bounds`: ", py::str("; ").attr("join")(problems), "."));
}

// The caller's bounds as they are before the sampler runs: the record must
// not show what a sampler changed in them afterwards.
py::dict bounds_copy(const py::dict& parameter_bounds) {
    py::dict copy;
    for (auto item : list_snapshot(parameter_bounds.attr("items")())) {
        copy[item[py::int_(0)]] = list_snapshot(item[py::int_(1)]);
    }
    return copy;
}

// Takes back what a failed call created, so the next call gets the same
// number and no folder is left without its file and record. Anything else
// found in the folder stays, and so does the folder then.
void remove_sample_folder(const std::string& folder) {
    try {
        remove_file_if_present(path_join(folder, kSampleFile));
        remove_directory_if_empty(folder);
    } catch (const OsError&) {
        // The error that failed the call is the one to report.
    }
}

// (parameter description, sample rows), unpacked as the host unpacks a
// pair: anything else is a ValueError.
std::pair<py::object, py::object> sampler_pair(const py::object& result) {
    PyObject* iterator = PyObject_GetIter(result.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_ValueError, cat("The LHS sampler returned ", type_name(result),
                                    ", not a pair (parameter description, sample rows)."));
    }
    py::object items = py::reinterpret_steal<py::object>(iterator);
    py::list values;
    while (values.size() < 3) {
        PyObject* next = PyIter_Next(items.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        values.append(py::reinterpret_steal<py::object>(next));
    }
    if (values.size() < 2) {
        raise(PyExc_ValueError, cat("not enough values to unpack (expected 2, got ", py::int_(values.size()), ")"));
    }
    if (values.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {values[0], values[1]};
}

py::dict sample_file_object(const py::int_& n_samples, const py::object& description, const py::object& rows) {
    py::dict object;
    object["sampling_method"] = "lhs";
    object["n_samples"] = n_samples;
    object["seed"] = 0;
    object["parameter_bounds"] = description;
    object["samples"] = rows;
    return object;
}

py::dict utility_record(const py::dict& bounds, const py::int_& n_samples, const py::str& output_file) {
    py::dict record;
    record["operation"] = "generate_lhs_samples";
    record["created_at"] = iso_utc_now();
    record["parameter_bounds"] = bounds;
    record["n_samples"] = n_samples;
    record["seed"] = 0;
    record["output_file"] = output_file;
    return record;
}

py::dict lhs_result(const py::str& sample_name, const py::str& output_file, const py::int_& n_samples,
                    const py::object& description, const py::object& rows) {
    py::dict result;
    result["operation"] = "generate_lhs_samples";
    result["sample_name"] = sample_name;
    result["output_file"] = output_file;
    result["n_samples"] = n_samples;
    result["seed"] = 0;
    result["parameter_bounds"] = description;
    result["samples"] = rows;
    return result;
}

}  // namespace

py::dict generate_lhs_samples(Orvane& self, const py::dict& parameter_bounds, const py::int_& n_samples) {
    py::object sampler = lhs_sampler();
    if (n_samples <= py::int_(0)) raise(PyExc_ValueError, "n_samples must be greater than zero.");
    require_valid_bounds(self, parameter_bounds, n_samples);
    py::dict bounds = bounds_copy(parameter_bounds);
    // An audit file that could not take the record refuses the call before a
    // folder is taken.
    require_workflow_savable(self);

    std::string folder = create_numbered_dir(self, "lhs_samples");
    try {
        py::str sample_name = py_path(base_name(folder));
        py::str output_file = cat(sample_name, "/", kSampleFile);
        // The seed is recorded, never passed: the sampler draws with it fixed.
        auto [description, rows] = sampler_pair(sampler(parameter_bounds, n_samples));
        std::string text = dump_json_indented(sample_file_object(n_samples, description, rows)) + "\n";
        // The sample file and the audit record are made durable in one
        // commit, the record last; the new folder is named by nothing else.
        DurableCommit commit;
        commit.write_new(path_join(folder, kSampleFile), text);
        // Built before the record is saved: nothing can fail once it is.
        py::dict result = lhs_result(sample_name, output_file, n_samples, description, rows);
        _record_workflow_utility(self, sample_name, utility_record(bounds, n_samples, output_file), &commit);
        return result;
    } catch (...) {
        remove_sample_folder(folder);
        throw;
    }
}

}  // namespace brenvik::orvane
