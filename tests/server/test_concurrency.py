"""Calls into the one Orvane and Travenor pair take turns, off the event
loop: the connection answers while an operation blocks."""

from __future__ import annotations

import threading

import anyio
import anyio.to_thread
import pytest

from brenvik.mcp_server import Backend
from tests.helpers import make_skill
from tests.server.helpers import expect_ok, in_process

pytestmark = pytest.mark.anyio


async def test_a_blocking_operation_leaves_the_connection_served_and_the_next_call_waits(install_agents, work_dir):
    release = threading.Event()
    inside: list[str] = []
    overlaps: list[int] = []

    def get_input_info(self):
        inside.append(self.name)
        overlaps.append(len(inside))
        release.wait(30)
        inside.remove(self.name)
        return {}

    install_agents(
        ("uav", [make_skill("slow", get_input_info=get_input_info), make_skill("quick", get_input_info=get_input_info)])
    )
    backend = Backend(str(work_dir))
    async with in_process(backend) as client, anyio.create_task_group() as calls:
        calls.start_soon(expect_ok, client, "get_skill_input_info", {"agent": "uav", "skill": "slow"})
        try:
            with anyio.fail_after(30):
                while not inside:
                    await anyio.sleep(0.01)
                # The slow read holds its worker thread; the loop still answers.
                assert (await client.list_tools()).tools
                calls.start_soon(expect_ok, client, "get_skill_input_info", {"agent": "uav", "skill": "quick"})
                while not (backend._turn.statistics().tasks_waiting or len(inside) > 1):
                    await anyio.sleep(0.01)
            assert inside == ["slow"]
        finally:
            release.set()
    assert overlaps == [1, 1]
    assert backend.orvane.skill_input_info_reads == {("uav", "slow"), ("uav", "quick")}
