// The registry loader: imports the installed agent packages in registry
// order and keys one new agent object per package by its public name.
#include "common/errors.h"
#include "orvane/module_state.h"
#include "orvane/registry/registry.h"

namespace brenvik::orvane {
namespace {

// A package counts as not installed only when the missing module is the
// package itself; a missing dependency of an installed package is a fault.
bool is_missing_package(const py::error_already_set& error, py::handle package) {
    if (!error.matches(PyExc_ModuleNotFoundError)) return false;
    py::object missing = error.value().attr("name");
    return !missing.is_none() && missing.equal(package);
}

[[noreturn]] void raise_no_agents(py::handle registry) {
    py::list names;
    for (auto row : registry) names.append(row["name"]);
    raise(PyExc_RuntimeError, cat("No agent packages are available. Install at least one configured agent package: ",
                                  py::str(", ").attr("join")(names), "."));
}

}  // namespace

py::dict load_available_agents() {
    py::object registry = module_attr("AGENT_REGISTRY");
    py::object import_module = py::module_::import("importlib").attr("import_module");
    py::dict agents;
    for (auto row : registry) {
        py::object package_name = row["name"];
        py::object class_name = row["class"];
        py::object package;
        try {
            package = import_module(package_name);
        } catch (py::error_already_set& error) {
            if (is_missing_package(error, package_name)) continue;
            throw;
        }
        py::object agent = package.attr(class_name)();
        agents[agent.attr("name")] = agent;
    }
    if (agents.empty()) raise_no_agents(registry);
    return agents;
}

}  // namespace brenvik::orvane
