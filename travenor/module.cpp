// brenvik.travenor: the module only registers what the subsystems define, in
// load order: the constants (the executor deadline among them, the
// catalogue last), then the Travenor class and its operations.
#include "common/module_init.h"
#include "travenor/constants.h"
#include "travenor/execution/execution.h"
#include "travenor/scenarios/scenarios.h"
#include "travenor/state/state.h"

namespace t = brenvik::travenor;

BRENVIK_MODULE(travenor, module) {
    module.doc() = "Travenor scenario engine: scenario catalogue, workflow build and execution.";
    t::register_constants(module);

    t::TravenorClass cls(module, "Travenor");
    t::register_state(cls);
    t::register_scenarios(cls);
    t::register_execution(cls);
}
