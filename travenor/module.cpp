// brenvik.travenor: the scenario engine's module.
#include "travenor/travenor.h"

PYBIND11_MODULE(travenor, module) {
    module.doc() = "Travenor scenario engine.";
}
