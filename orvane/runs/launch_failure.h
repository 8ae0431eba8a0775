// The failure of a launch whose records could not be written (the audit
// file's lock refused, a write that failed): the audit file still marks the
// launch as being made, which without more would tell that its launcher
// stopped. The launch leaves its failure in the case directory instead,
// naming the launch, so that the case is answered as a launch that failed,
// with what it reported, until the next launch of the case
// (kLaunchFailedRecord; a dependent case's copy leaves it out).
#pragma once

#include <string>

#include "common/py.h"
#include "orvane/run_files.h"

namespace brenvik::orvane {

// Leaves `note` as the failure of the case's launch `launch`, crash-safely;
// a record that cannot be written is left out: the launch then stays one
// that did not go through.
void leave_launch_failure(const std::string& case_dir_fs, long long launch, py::handle note);

// The note of the failure left for the case's launch `launch`; None when
// none was left for it (or its record cannot be read).
py::object left_launch_failure(const std::string& case_dir_fs, long long launch);

// Before a new launch touches the case: the failure of one before is no
// longer the case's.
void forget_launch_failure(const std::string& case_dir_fs);

}  // namespace brenvik::orvane
