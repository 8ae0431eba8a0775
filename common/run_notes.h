// The notes Orvane's monitor gives a run that was lost: it never wrote its
// completion marker and nothing of it is going any more; or its launch did
// not go through, its launcher stopped before it recorded the launch. The
// scenario engine tells lost cases by these notes, so both read these texts.
#pragma once

namespace brenvik {

inline constexpr const char* kLostRunNote =
    "The run ended without leaving `run_finished.pid`: it was killed, or the machine restarted.";
inline constexpr const char* kLostLaunchNote =
    "The launch of this run did not go through: its launcher stopped before it recorded the launch, and no run of "
    "it is going. Call `run` again.";

}  // namespace brenvik
