"""Checks of the numbers the skills compute with: inputs (refused upfront by
``check_input_values``) and advanced parameters (Orvane checks only their
types, so the run or the analysis refuses them)."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

# Lengths a skill computes with, in m: from a micrometre to a thousand
# kilometres. Far past any aircraft either way; a smaller airfoil would
# round away to a line in the points file (8 decimals), and every product
# and quotient the skills form of them stays well inside the float range.
MIN_LENGTH, MAX_LENGTH = 1e-6, 1e6
LENGTH_RANGE = f"be a length from {MIN_LENGTH:g} to {MAX_LENGTH:g} m"
# Angles of attack: past +-90 degrees the flow comes from behind the section,
# which no estimate here describes; a bounded angle keeps the lift finite.
MAX_ALPHA_DEG = 90.0
ALPHA_RANGE = f"be an angle from -{MAX_ALPHA_DEG:g} to {MAX_ALPHA_DEG:g} degrees"
# Characters of a value a message quotes whole: brenvik's MAX_QUOTED_LENGTH.
MAX_SHOWN_LENGTH = 1000
# Past this angle, either way, thin-airfoil and lifting-line theory stop
# holding: the flow separates. The analysis warns there.
STALL_ALPHA_DEG = 12.0
# Decimal places of the analysis metrics: none up to the fifteen a float's
# digits carry.
MAX_REPORT_PRECISION = 15


class CaseError(Exception):
    """A case cannot be computed (bad input, missing prerequisite output)."""


def finite_number(value: Any) -> float | None:
    """``value`` as a finite float; None for NaN, an infinity or an int
    too large for a float."""
    try:
        number = float(value)
    except (OverflowError, TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def shortened(text: str) -> str:
    """``text`` for a message: whole up to MAX_SHOWN_LENGTH characters, else
    its head, "... (" and its own length in characters, ")", so that what
    the message says after it still reads."""
    if len(text) <= MAX_SHOWN_LENGTH:
        return text
    return f"{text[:MAX_SHOWN_LENGTH]}... ({len(text)} characters)"


def shown_value(value: Any) -> str:
    """``repr(value)`` for a message, shortened; an int past the host's
    digit limit for printing it is named by its type, as brenvik names it."""
    try:
        return shortened(repr(value))
    except ValueError:
        return f"<{type(value).__name__} too large to print>"


def input_problem(inputs: dict[str, Any], name: str, accepted: Callable[[float], bool], requirement: str) -> str | None:
    """For ``check_input_values``: a present input that is no finite number
    ``accepted`` takes, e.g. "input `chord` must <requirement>, got 0.0"."""
    if name not in inputs:
        return None
    number = finite_number(inputs[name])
    if number is not None and accepted(number):
        return None
    return f"input `{name}` must {requirement}, got {shown_value(inputs[name])}"


def length_problem(inputs: dict[str, Any], name: str) -> str | None:
    return input_problem(inputs, name, lambda length: MIN_LENGTH <= length <= MAX_LENGTH, LENGTH_RANGE)


def alpha_problem(inputs: dict[str, Any], name: str) -> str | None:
    return input_problem(inputs, name, lambda alpha: abs(alpha) <= MAX_ALPHA_DEG, ALPHA_RANGE)


def same_length(length: float, prereq_length: float) -> bool:
    """Whether a case's length is its prerequisite case's: equal but for
    the rounding of a value read back from a file."""
    return math.isclose(length, prereq_length, rel_tol=1e-9)


def prereq_conflict(name: str, value: Any, prereq_value: Any, prereq_kind: str) -> str:
    """For ``check_against_prereq``: the input ``name`` contradicts the
    prerequisite case, e.g. "input `span` 12.0 differs from the span 10.0 of
    the geometry case it starts from; ..."."""
    return (
        f"input `{name}` {shown_value(value)} differs from the {name} {shown_value(prereq_value)} of the "
        f"{prereq_kind} case it starts from; leave it out to take the {prereq_kind}'s"
    )


def run_conflict(name: str, value: Any, prereq_value: Any, prereq_kind: str) -> str:
    """For a run, whose case may have been configured without
    ``check_against_prereq``: its input ``name`` contradicts what the
    prerequisite case made, e.g. "span 12.0 differs from the geometry's span
    10.0"."""
    return f"{name} {value} differs from the {prereq_kind}'s {name} {prereq_value}"


def differing_lengths(length: Any, prereq_length: Any) -> tuple[float, float] | None:
    """Both lengths as floats when they are numbers and not the same length;
    None when they agree or either is no number."""
    length, prereq_length = finite_number(length), finite_number(prereq_length)
    if length is None or prereq_length is None or same_length(length, prereq_length):
        return None
    return length, prereq_length


def length_conflict(inputs: dict[str, Any], prereq_inputs: dict[str, Any], name: str, prereq_kind: str) -> str | None:
    """``prereq_conflict`` of a length other than the prerequisite case's
    length of that name; None when they agree or either is no number."""
    lengths = differing_lengths(inputs.get(name), prereq_inputs.get(name))
    return None if lengths is None else prereq_conflict(name, *lengths, prereq_kind)


def stall_warning(alpha: float, estimate: str) -> str | None:
    """The analysis' warning for an angle of attack past stall either way,
    e.g. "alpha_deg -15.0 is below -12: <estimate> is not valid near stall";
    None within it."""
    if alpha > STALL_ALPHA_DEG:
        past = f"exceeds {STALL_ALPHA_DEG:g}"
    elif alpha < -STALL_ALPHA_DEG:
        past = f"is below -{STALL_ALPHA_DEG:g}"
    else:
        return None
    return f"alpha_deg {alpha} {past}: {estimate} is not valid near stall"


def report_precision(value: Any) -> int:
    """The advanced parameter report_precision: a whole number of decimal
    places, as the build takes an int parameter (not 2.5, not True);
    CaseError otherwise, in ``parameter_value``'s words."""
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= MAX_REPORT_PRECISION:
        return value
    raise CaseError(
        f"report_precision must be a whole number from 0 to {MAX_REPORT_PRECISION}, got {shown_value(value)}"
    )


def parameter_value(name: str, value: Any, accepted: Callable[[float], bool], requirement: str) -> float:
    """The advanced parameter ``name`` as a finite float ``accepted`` takes;
    CaseError "<name> must <requirement>, got <value>" otherwise."""
    number = finite_number(value)
    if number is None or not accepted(number):
        raise CaseError(f"{name} must {requirement}, got {shown_value(value)}")
    return number
