"""`set_custom_vsp_design_vars` over the server: no model in the working
directory is refused as every refusal is, a request or a model the operation
refuses is the caller's mistake, answered with the operation's own error, and
neither is logged; a fault of the server's own is logged."""

from __future__ import annotations

import json
import logging
import sys

import pytest

from tests.server.helpers import call, in_process

pytestmark = pytest.mark.anyio

SERVER_LOG = "brenvik.mcp_server.server"


NO_MODEL = {
    "status": "input_error",
    "error_scope": "aircraft.vsp3",
    "message": "Custom OpenVSP geometry was not found: `aircraft.vsp3` in the working directory.",
    "required_action": "Ask the user to provide `aircraft.vsp3` in the working directory, then call "
    "`set_custom_vsp_design_vars` again.",
}


@pytest.mark.parametrize("model", [None, "a directory", "a dangling link"])
async def test_no_model_is_refused_naming_it_within_the_working_directory(backend, work_dir, caplog, model):
    if model == "a directory":
        (work_dir / "aircraft.vsp3").mkdir()
    elif model == "a dangling link":
        (work_dir / "aircraft.vsp3").symlink_to(work_dir / "gone.vsp3")
    caplog.set_level(logging.DEBUG, logger=SERVER_LOG)
    async with in_process(backend) as client:
        is_error, refused = await call(client, "set_custom_vsp_design_vars", {"design_var_info": {"Main_Wing": []}})
    assert is_error and refused == NO_MODEL
    assert str(work_dir) not in json.dumps(refused)
    assert [record for record in caplog.records if record.name == SERVER_LOG] == []
    assert not (work_dir / "vsp_design_vars.json").exists()


# A request, and the model written before it, with the answer.
MISTAKES = {
    "no such component": (
        [("Main_Wing", 3)],
        {"Rear_Wing": ["chord"]},
        lambda work_dir: "RuntimeError: Expected exactly one OpenVSP component named `Rear_Wing`, found 0.",
    ),
    "no wing or tail": (
        [("Fuselage", 3)],
        {"Fuselage": []},
        lambda work_dir: "ValueError: Could not identify `Fuselage` as a Wing or Tail component from its VSP name.",
    ),
    "a model OpenVSP refuses": (
        "not a model",
        {"Main_Wing": []},
        lambda work_dir: f"RuntimeError: {work_dir / 'aircraft.vsp3'} is not an OpenVSP model: it has no `geoms` list.",
    ),
}


def write_model(work_dir, geoms) -> None:
    document = (
        {"geoms": [{"name": name, "num_xsec": count} for name, count in geoms]} if isinstance(geoms, list) else geoms
    )
    (work_dir / "aircraft.vsp3").write_text(json.dumps(document))


@pytest.mark.parametrize(("geoms", "request_", "answer"), MISTAKES.values(), ids=MISTAKES.keys())
async def test_a_request_or_model_the_operation_refuses_is_answered_and_not_logged(
    backend, work_dir, caplog, geoms, request_, answer
):
    write_model(work_dir, geoms)
    caplog.set_level(logging.DEBUG, logger=SERVER_LOG)
    async with in_process(backend) as client:
        assert await call(client, "set_custom_vsp_design_vars", {"design_var_info": request_}) == (
            True,
            answer(work_dir),
        )
    assert [record for record in caplog.records if record.name == SERVER_LOG] == []
    assert not (work_dir / "vsp_design_vars.json").exists()


async def test_openvsp_missing_from_the_server_is_logged(backend, work_dir, caplog, monkeypatch):
    write_model(work_dir, [("Main_Wing", 3)])
    monkeypatch.setitem(sys.modules, "openvsp", None)
    caplog.set_level(logging.DEBUG, logger=SERVER_LOG)
    async with in_process(backend) as client:
        assert await call(client, "set_custom_vsp_design_vars", {"design_var_info": {"Main_Wing": []}}) == (
            True,
            "RuntimeError: set_custom_vsp_design_vars requires the `openvsp` Python package.",
        )
    [logged] = [record for record in caplog.records if record.name == SERVER_LOG]
    assert logged.levelno == logging.ERROR and "Tool set_custom_vsp_design_vars failed" in logged.getMessage()
