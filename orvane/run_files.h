// Names of the run files a skill writes into a case directory, and of the
// one Orvane leaves there for a launch that failed unrecorded.
#pragma once

namespace brenvik::orvane {

inline constexpr const char* kRunScript = "Allrun.sh";
inline constexpr const char* kRunFinishedMarker = "run_finished.pid";
inline constexpr const char* kRunStagedMarker = "run_batch_staged.json";
// orvane/runs/launch_failure.h
inline constexpr const char* kLaunchFailedRecord = "run_launch_failed.json";

}  // namespace brenvik::orvane
