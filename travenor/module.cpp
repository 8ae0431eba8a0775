// brenvik.travenor: the scenario engine's module.
#include "common/module_init.h"
#include "travenor/travenor.h"

BRENVIK_MODULE(travenor, module) {
    module.doc() = "Travenor scenario engine.";
}
