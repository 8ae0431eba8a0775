// Bindings of the validation operations.
#include "common/binding.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {

void register_validation(OrvaneClass& cls) {
    def_checked(cls, "validate_lhs_input", &validate_lhs_input, py::arg("parameter_bounds"), py::arg("n_samples"));
}

}  // namespace brenvik::orvane
