/*
 * Builds the paths CaseList puts into problem texts: one entry's path shifted by first_index, or a
 * path naming all entries.
 */
#include "common/errors.h"
#include "orvane/validation/validation.h"

namespace brenvik::orvane {

// With first_index 1, index 0 gives `<key>[1]`.
py::str CaseList::case_path(size_t index) const { return cat(key, "[", py::int_(first_index) + py::int_(index), "]"); }

py::str CaseList::every_case() const { return cat(key, "[]"); }

}  // namespace brenvik::orvane
