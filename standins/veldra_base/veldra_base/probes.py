"""Asking an engine whether a job still runs, and what is told of a job:
GOING, GONE, or why it cannot be told (``unknown``)."""

from __future__ import annotations

import subprocess
from pathlib import Path
from typing import NamedTuple

# A question to an engine that takes longer than this tells nothing.
PROBE_TIMEOUT_SECONDS = 30.0


class Told(NamedTuple):
    """Whether a job can still be going: "going", "gone", or "unknown" with
    the reason nothing here can tell, in words that fit "cannot be told from
    here (...)". A job going or gone may carry what its engine says of it, a
    sentence: why it still waits to run, or why it ended before its run
    began. Compare states with ``is_going``/``is_gone``, never with GOING
    or GONE, which carry nothing."""

    state: str
    reason: str = ""


UNKNOWN = "unknown"
GOING, GONE = Told("going"), Told("gone")


def unknown(reason: str) -> Told:
    return Told(UNKNOWN, reason)


def is_going(told: Told | None) -> bool:
    return told is not None and told.state == GOING.state


def is_gone(told: Told | None) -> bool:
    return told is not None and told.state == GONE.state


def probe(argv: list[str], env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str] | Told:
    """The engine's answer, or why there is none."""
    program = Path(argv[0]).name
    try:
        return subprocess.run(
            argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=PROBE_TIMEOUT_SECONDS, env=env
        )
    except subprocess.TimeoutExpired:
        return unknown(f"`{program}` did not answer within {PROBE_TIMEOUT_SECONDS:g} s")
    except OSError as error:
        return unknown(f"`{program}` could not be run: {error.strerror or error}")


def failed(done: subprocess.CompletedProcess[str]) -> Told:
    """Why an engine's failed answer tells nothing: its own words, shortened."""
    message = " ".join((done.stderr.strip() or done.stdout.strip() or f"exit status {done.returncode}").split())
    program = Path(done.args[0]).name
    return unknown(f"`{program}` failed: {message if len(message) <= 200 else message[:197] + '...'}")
