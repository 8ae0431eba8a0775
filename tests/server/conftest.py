"""Fixtures of the server tests: anyio on asyncio, a Backend over a fresh
working directory with short monitor budgets, and a server subprocess spoken
to line by line."""

from __future__ import annotations

import pytest

from brenvik.mcp_server import Backend
from tests.server.raw_server import RawServer


@pytest.fixture
def anyio_backend():
    return "asyncio"


@pytest.fixture
def backend(work_dir, fast_monitor):
    return Backend(str(work_dir))


@pytest.fixture
def raw_server(work_dir, tmp_path):
    server = RawServer(work_dir, tmp_path / "server.log")
    yield server
    if server.process.poll() is None:
        server.close()
