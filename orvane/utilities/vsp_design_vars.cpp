// The design-variable file vsp_design_vars.json: the requested aspects of
// the user's OpenVSP components, expanded into OpenVSP parameter groups.
// The model is only consulted, never read for values.
#include "common/cleanup.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/limits.h"
#include "common/paths.h"
#include "common/safe_write.h"
#include "common/values.h"
#include "orvane/utilities/utilities.h"
#include "orvane/utilities/vsp_component.h"

namespace brenvik::orvane {
namespace {

py::module_ load_openvsp() {
    try {
        return py::module_::import("openvsp");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        py::raise_from(error, PyExc_RuntimeError, "set_custom_vsp_design_vars requires the `openvsp` Python package.");
        throw py::error_already_set();
    }
}

}  // namespace

py::dict set_custom_vsp_design_vars(Orvane& self, const py::dict& design_var_info) {
    py::list components = list_snapshot(design_var_info.attr("items")());
    if (components.size() > static_cast<size_t>(kMaxVspComponents)) {
        raise(PyExc_ValueError,
              cat("`design_var_info` ", limit_clause(kMaxVspComponents, "components", "MAX_VSP_COMPONENTS"), "."));
    }
    std::string geometry = path_join(self.work_dir_fs, "aircraft.vsp3");
    if (!is_regular_file(geometry)) {
        raise(PyExc_FileNotFoundError, cat("Custom OpenVSP geometry was not found: ", py_path(geometry),
                                           ". Ask the user to provide aircraft.vsp3 in the working directory."));
    }
    long long model_bytes = file_size(geometry);
    py::module_ vsp = load_openvsp();
    py::dict design_vars;
    vsp.attr("ClearVSPModel")();
    // The API keeps one model per process: once reading has begun, it is
    // emptied again whatever happens, so no model outlives the call.
    run_then_cleanup(
        [&] {
            vsp.attr("ReadVSPFile")(py_path(geometry));
            vsp.attr("Update")();
            for (auto item : components) {
                py::object name = item[py::int_(0)];
                design_vars[name] = vsp_component_object(vsp, name, item[py::int_(1)], model_bytes);
            }
        },
        [&] { vsp.attr("ClearVSPModel")(); });
    // Every component has passed its checks: only now is an earlier file
    // replaced.
    replace_json_file(path_join(self.work_dir_fs, "vsp_design_vars.json"), dump_json_indented(design_vars));
    py::dict result;
    result["status"] = "success";
    result["file"] = "vsp_design_vars.json";
    return result;
}

}  // namespace brenvik::orvane
