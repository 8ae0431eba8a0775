// brenvik.orvane: the module only registers what the subsystems define, in
// the order the module must come up: the module state and constants first,
// then the Orvane class and its operations.
#include "common/module_init.h"
#include "orvane/audit/audit.h"
#include "orvane/cases/cases.h"
#include "orvane/module_state.h"
#include "orvane/registry/registry.h"
#include "orvane/runs/runs.h"
#include "orvane/test_hooks.h"
#include "orvane/validation/validation.h"

namespace o = brenvik::orvane;

BRENVIK_MODULE(orvane, module) {
    module.doc() = "Orvane orchestrator: agent registry, skill catalogue, cases, runs and audit trail.";
    o::remember_module(module);
    o::register_registry_module(module);
    o::register_audit_module(module);
    o::register_test_hooks(module);

    o::OrvaneClass cls(module, "Orvane");
    o::register_registry(cls);
    o::register_audit(cls);
    o::register_cases(cls);
    o::register_runs(cls);
    o::register_validation(cls);
}
