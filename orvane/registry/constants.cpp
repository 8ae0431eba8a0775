// Module constants, built once while the module loads.
#include "orvane/registry/constants.h"

#include "common/environment.h"
#include "common/limits.h"

namespace brenvik::orvane {
namespace {

// One registry entry: the importable package name and the attribute name of the agent class inside
// that package.
struct RegistryRow {
    const char* package;
    const char* agent_class;
};

// Row order is the order load_available_agents imports the packages and inserts the agents into
// its dict.
constexpr RegistryRow kAgentRegistry[] = {
    {"veldra_airfoil", "AirfoilAgent"}, {"veldra_wing", "WingAgent"},         {"veldra_propeller", "PropellerAgent"},
    {"veldra_uav", "UavAgent"},         {"veldra_aircraft", "AircraftAgent"},
};

// Builds a new list of dicts with keys "name" and "class", the shape load_available_agents reads
// from each row.
py::list agent_registry() {
    py::list rows;
    for (const auto& row : kAgentRegistry) {
        py::dict record;
        record["name"] = row.package;
        record["class"] = row.agent_class;
        rows.append(record);
    }
    return rows;
}

}  // namespace

void add_module_constants(py::module_& module) {
    module.attr("WAIT_FOR_RUN_TIMEOUT_SECONDS") = seconds_from_environment("ORVANE_MONITOR_TIMEOUT_SECONDS", "300");
    module.attr("WAIT_FOR_RUN_POLL_INTERVAL_SECONDS") = py::int_(5);
    // Built once here at module load, so the table above is turned into Python objects a single
    // time.
    module.attr("AGENT_REGISTRY") = agent_registry();
    module.attr("COMMON_PARAMETERS_KEY") = "skill-commons";
    module.attr("COMMON_PARAMETER_NAMES_KEY") = "use-commons";
    module.attr("COMMON_PARAMETER_OVERRIDES_KEY") = "common-overrides";
    add_request_limits(module);
}

}  // namespace brenvik::orvane
