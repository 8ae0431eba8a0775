"""Asking an engine whether a job still runs, and the answers it gives:
GOING, GONE, or why it cannot be told (``Unknown``)."""

from __future__ import annotations

import subprocess
from pathlib import Path

GOING, GONE = "going", "gone"
# A question to an engine that takes longer than this tells nothing.
PROBE_TIMEOUT_SECONDS = 30.0


class Unknown(str):
    """The answer for a job whether nothing here can tell is going: why, in
    words that fit "cannot be told from here (...)"."""


def probe(argv: list[str], env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str] | Unknown:
    """The engine's answer, or why there is none."""
    program = Path(argv[0]).name
    try:
        return subprocess.run(
            argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=PROBE_TIMEOUT_SECONDS, env=env
        )
    except subprocess.TimeoutExpired:
        return Unknown(f"`{program}` did not answer within {PROBE_TIMEOUT_SECONDS:g} s")
    except OSError as error:
        return Unknown(f"`{program}` could not be run: {error.strerror or error}")


def failed(done: subprocess.CompletedProcess[str]) -> Unknown:
    """Why an engine's failed answer tells nothing: its own words, shortened."""
    message = " ".join((done.stderr.strip() or done.stdout.strip() or f"exit status {done.returncode}").split())
    program = Path(done.args[0]).name
    return Unknown(f"`{program}` failed: {message if len(message) <= 200 else message[:197] + '...'}")
