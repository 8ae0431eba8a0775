"""Loading brenvik.orvane: the module constants, the monitor wait budget read
from the environment and the version text of new audit files.

Import-time behaviour needs a fresh interpreter, so those cases run the host
interpreter in a subprocess."""

from __future__ import annotations

import importlib
import importlib.metadata
import json
import os
import subprocess
import sys
import textwrap

import pytest

import brenvik.orvane as orvane_module

REGISTRY_PACKAGES = ["veldra_airfoil", "veldra_wing", "veldra_propeller", "veldra_uav", "veldra_aircraft"]


def run_fresh(code: str, tmp_path, **env_changes: str | None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh host interpreter; None removes a variable."""
    env = dict(os.environ)
    for name, value in env_changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )


REPORT_TIMEOUT = """
    import json, sys
    try:
        import brenvik.orvane as o
    except BaseException as error:
        print(json.dumps({"error": type(error).__name__, "message": str(error),
                          "loaded": "brenvik.orvane" in sys.modules}))
    else:
        value = o.WAIT_FOR_RUN_TIMEOUT_SECONDS
        print(json.dumps({"type": type(value).__name__, "repr": repr(value)}))
"""


@pytest.mark.parametrize(
    ("env_value", "expected_repr"),
    [
        (None, "300.0"),
        (" 45 ", "45.0"),
        ("\t2.5\n", "2.5"),
        ("0", "0.0"),
        ("-5", "-5.0"),
        ("inf", "inf"),
        ("1_000", "1000.0"),
    ],
)
def test_monitor_timeout_is_the_environment_value_as_float(tmp_path, env_value, expected_repr):
    result = run_fresh(REPORT_TIMEOUT, tmp_path, ORVANE_MONITOR_TIMEOUT_SECONDS=env_value)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {"type": "float", "repr": expected_repr}


@pytest.mark.parametrize("env_value", ["abc", "", "   ", "45s", "0x10", "4 5"])
def test_monitor_timeout_that_is_no_number_stops_the_load(tmp_path, env_value):
    result = run_fresh(REPORT_TIMEOUT, tmp_path, ORVANE_MONITOR_TIMEOUT_SECONDS=env_value)
    assert result.returncode == 0, result.stderr
    # The error names the setting, its value and what it takes.
    assert json.loads(result.stdout) == {
        "error": "ValueError",
        "loaded": False,
        "message": (
            "The environment variable ORVANE_MONITOR_TIMEOUT_SECONDS must be a number of seconds, such as "
            f"300 or 2.5 (its default, when unset, is 300), but is {env_value!r}."
        ),
    }


def test_monitor_timeout_is_read_once_at_load(monkeypatch):
    before = orvane_module.WAIT_FOR_RUN_TIMEOUT_SECONDS
    monkeypatch.setenv("ORVANE_MONITOR_TIMEOUT_SECONDS", "7")
    assert importlib.import_module("brenvik.orvane").WAIT_FOR_RUN_TIMEOUT_SECONDS == before


def test_fixed_module_constants():
    poll = orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS
    assert type(poll) is int and poll == 5
    assert orvane_module.COMMON_PARAMETERS_KEY == "skill-commons"
    assert orvane_module.COMMON_PARAMETER_NAMES_KEY == "use-commons"
    assert orvane_module.COMMON_PARAMETER_OVERRIDES_KEY == "common-overrides"


def test_agent_registry_rows_in_order():
    registry = orvane_module.AGENT_REGISTRY
    assert [row["name"] for row in registry] == REGISTRY_PACKAGES
    for row in registry:
        assert list(row) == ["name", "class"]
        assert type(row["class"]) is str and row["class"]
    # The installed stand-ins export their agent class under the row's name.
    for row, agent_name in zip(registry[:2], ["airfoil", "wing"]):
        agent_class = getattr(importlib.import_module(row["name"]), row["class"])
        assert agent_class().name == agent_name


def test_workflow_version_is_the_installed_distribution_version():
    expected = importlib.metadata.version("brenvik")
    assert orvane_module.WORKFLOW_VERSION == expected
    assert orvane_module._workflow_version() == expected


VERSION_PROBE = """
    import importlib.metadata as metadata
    import json

    real_version = metadata.version
    MISSING = {missing!r}
    FAILING = {failing!r}

    def patched(name):
        if name in MISSING:
            raise metadata.PackageNotFoundError(name)
        if name in FAILING:
            raise RuntimeError("metadata store unavailable")
        return real_version(name)

    metadata.version = patched
    try:
        import brenvik.orvane as o
    except BaseException as error:
        print(json.dumps({{"error": type(error).__name__, "message": str(error)}}))
    else:
        print(json.dumps({{"constant": o.WORKFLOW_VERSION, "call": o._workflow_version()}}))
"""


@pytest.mark.parametrize(
    ("missing", "failing", "expected"),
    [
        ([], [], {"distribution": "brenvik"}),
        (["brenvik"], [], {"distribution": "veldra_base"}),
        (["brenvik", "veldra_base"], [], {"text": "version error!"}),
        ([], ["brenvik"], {"error": "RuntimeError"}),
        (["brenvik"], ["veldra_base"], {"error": "RuntimeError"}),
    ],
    ids=["brenvik", "fallback-veldra-base", "neither-installed", "query-fails", "fallback-query-fails"],
)
def test_workflow_version_lookup_at_load(tmp_path, missing, failing, expected):
    result = run_fresh(VERSION_PROBE.format(missing=missing, failing=failing), tmp_path)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    if "error" in expected:
        assert report == {"error": expected["error"], "message": "metadata store unavailable"}
        return
    text = expected.get("text") or importlib.metadata.version(expected["distribution"])
    assert report == {"constant": text, "call": text}
