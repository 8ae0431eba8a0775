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
from brenvik.mcp_server.transport import bounded_stdio_server

WORK_DIR_VARIABLE = "BRENVIK_WORK_DIR"
POLL_INTERVAL_VARIABLE = "BRENVIK_POLL_INTERVAL_SECONDS"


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


async def serve(backend: Backend) -> None:
    server = create_server(backend)
    # stdout is the protocol's: the SDK points fd 1 at stderr while serving,
    # so the output of skills and their launchers never reaches the wire.
    async with bounded_stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def main(argv: list[str] | None = None) -> None:
    arguments = parse_arguments(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING, format="brenvik-mcp: %(levelname)s %(message)s")
    if arguments.poll_interval is not None:
        orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS = arguments.poll_interval
    try:
        backend = Backend(arguments.work_dir)
    except Exception as error:
        sys.exit(f"brenvik-mcp: cannot start over {arguments.work_dir}: {type(error).__name__}: {error}")
    anyio.run(serve, backend)
