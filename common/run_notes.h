// The note Orvane's monitor gives a run that was lost: it never wrote its
// completion marker and nothing of it is going any more. The scenario
// engine tells lost cases by this note, so both read this one text.
#pragma once

namespace brenvik {

inline constexpr const char* kLostRunNote =
    "The run ended without leaving `run_finished.pid`: it was killed, or the machine restarted.";

}  // namespace brenvik
