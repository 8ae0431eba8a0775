// The texts problem lists and recovery messages quote from received values.
// A received value is the caller's: whatever it holds, quoting it must not
// turn a problem report into an error.
#pragma once

#include "common/limits.h"
#include "common/py.h"

namespace brenvik {

// str(value) and repr(value) as the host prints them, shortened past
// kMaxQuotedLength (or `limit`) characters to their head, "..." and their
// length, so a huge caller value never comes back whole. A value the host
// refuses to print (an integer past its digit limit, a nesting deeper than
// its recursion limit) is named by its type instead.
py::str shown_text(py::handle value, long long limit = kMaxQuotedLength);

// Characters of a message that may quote a few caller values, each
// shortened already (a skill's problem text): shortened only past this
// many, so that what it says after a value it quotes still reads.
inline constexpr long long kMaxMessageLength = 8 * kMaxQuotedLength;
py::str shown_repr(py::handle value);

// `text` itself when it has at most `limit` characters, else its first
// `limit` characters, "... (" and its length in characters, ")".
py::str shortened(const py::str& text, long long limit);

// The names of an iterable sorted in code-point order of their texts, each
// in backticks, joined with ", "; "none" when there are none.
py::str names_text(py::handle names);

// "`a`, `b`": the names of an iterable in their order, each in backticks,
// joined with ", ".
py::str backticked_names(py::handle names);

// A text holding at least one character that is not white space (what
// str.strip() leaves non-empty).
bool is_nonblank_text(py::handle value);

}  // namespace brenvik
