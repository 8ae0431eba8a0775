// Names of the run files a skill writes into a case directory.
#pragma once

namespace brenvik::orvane {

inline constexpr const char* kRunScript = "Allrun.sh";
inline constexpr const char* kRunFinishedMarker = "run_finished.pid";
inline constexpr const char* kRunStagedMarker = "run_batch_staged.json";

}  // namespace brenvik::orvane
