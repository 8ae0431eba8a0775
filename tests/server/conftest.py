"""Fixtures of the server tests: anyio on asyncio, and a Backend over a
fresh working directory with short monitor budgets."""

from __future__ import annotations

import pytest

from brenvik.mcp_server import Backend


@pytest.fixture
def anyio_backend():
    return "asyncio"


@pytest.fixture
def backend(work_dir, fast_monitor):
    return Backend(str(work_dir))
