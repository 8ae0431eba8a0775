// Bindings of the design-space utilities.
#include "common/binding.h"
#include "orvane/utilities/utilities.h"

namespace brenvik::orvane {

void register_utilities(OrvaneClass& cls) {
    def_checked(cls, "generate_lhs_samples", &generate_lhs_samples, py::arg("parameter_bounds"),
                py::arg("n_samples"));
}

}  // namespace brenvik::orvane
