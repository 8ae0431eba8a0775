"""`brenvik-mcp`: serves the tools over stdio for one working directory."""

from __future__ import annotations

import argparse
import logging
import os
import sys

import anyio

import brenvik.orvane as orvane_module
from brenvik.mcp_server.backend import Backend
from brenvik.mcp_server.server import create_server
from brenvik.mcp_server.server_lock import LockFileRefused, ServerLock, WorkDirServed
from brenvik.mcp_server.server_log import QueuedLog
from brenvik.mcp_server.stop_signals import stopped_by_signals
from brenvik.mcp_server.transport import bounded_stdio_server
from brenvik.mcp_server.wire import Wire, claimed_stdout
from brenvik.orvane import shortened_text

WORK_DIR_VARIABLE = "BRENVIK_WORK_DIR"
POLL_INTERVAL_VARIABLE = "BRENVIK_POLL_INTERVAL_SECONDS"
RUN_MODE_VARIABLE = "ORVANE_RUN_MODE"
# What the server runs in unless told otherwise: Orvane's own default, plain
# detached runs, cannot launch the batch that every scenario of several runs
# submits.
SERVED_RUN_MODE = "native"
BATCH_RUN_MODES = frozenset({"native", "docker", "hpc"})


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="brenvik-mcp",
        description="MCP server (stdio) through which an AI agent runs the analyses of the installed agents.",
    )
    parser.add_argument(
        "--work-dir",
        default=os.environ.get(WORK_DIR_VARIABLE),
        help=f"working directory of the cases, the audit and the state file (default: ${WORK_DIR_VARIABLE})",
    )
    # argparse converts a text default like a given value, so a bad variable
    # is refused like a bad flag.
    parser.add_argument(
        "--poll-interval",
        type=positive_seconds,
        default=os.environ.get(POLL_INTERVAL_VARIABLE),
        help=f"seconds between two checks of a waiting monitor_run (default: ${POLL_INTERVAL_VARIABLE}, else "
        f"{orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS})",
    )
    arguments = parser.parse_args(argv)
    if not arguments.work_dir:
        parser.error(f"no working directory: pass --work-dir or set {WORK_DIR_VARIABLE}")
    return arguments


def positive_seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not seconds > 0:
        raise argparse.ArgumentTypeError(f"must be greater than 0: {text!r}")
    return seconds


async def serve(backend: Backend, wire: Wire) -> None:
    server = create_server(backend)
    stdio = bounded_stdio_server(stdout=wire, refused=backend.pass_turn)
    async with stdio as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def settle_run_mode() -> str:
    """Sets ORVANE_RUN_MODE to `native` where it is unset or blank (a value
    given, `plain` among them, is kept) and returns the start-up line that
    says which mode the server serves in."""
    given = os.environ.get(RUN_MODE_VARIABLE)
    if given is None or not given.strip():
        os.environ[RUN_MODE_VARIABLE] = SERVED_RUN_MODE
        how = "unset" if given is None else "empty"
        return f"run mode {SERVED_RUN_MODE} ({RUN_MODE_VARIABLE} {how}, so {SERVED_RUN_MODE})"
    mode = given.strip().lower()
    if mode in BATCH_RUN_MODES:
        return f"run mode {mode} ({RUN_MODE_VARIABLE}={shortened_text(given)!r})"
    return (
        f"run mode plain ({RUN_MODE_VARIABLE}={shortened_text(given)!r}): single runs only; a scenario of "
        f"several runs needs native, docker or hpc"
    )


def start(work_dir: str) -> tuple[ServerLock, Backend]:
    """The working directory's server lock, then the pair, whose
    construction reads the state file the lock guards; a start that fails
    ends the process with the reason, having served nothing."""
    lock = None
    try:
        lock = ServerLock(work_dir)
        return lock, Backend(work_dir)
    except (WorkDirServed, LockFileRefused) as refused:
        sys.exit(f"brenvik-mcp: {refused}")
    except Exception as error:
        if lock is not None:
            lock.close()
        sys.exit(f"brenvik-mcp: cannot start over {work_dir}: {type(error).__name__}: {error}")


def main(argv: list[str] | None = None) -> None:
    arguments = parse_arguments(argv)
    # Never waited for: a host that does not read stderr holds back no answer.
    logging.basicConfig(handlers=[QueuedLog()], level=logging.WARNING, format="brenvik-mcp: %(levelname)s %(message)s")
    logging.captureWarnings(True)
    if arguments.poll_interval is not None:
        orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = arguments.poll_interval
    # The wire first: what the agent packages print while they load goes to
    # stderr too.
    with claimed_stdout() as wire, stopped_by_signals(wire):
        run_mode = settle_run_mode()
        lock, backend = start(arguments.work_dir)
        print(f"brenvik-mcp: serving {backend.orvane.work_dir} in {run_mode}", file=sys.stderr, flush=True)
        with lock:
            anyio.run(serve, backend, wire)
