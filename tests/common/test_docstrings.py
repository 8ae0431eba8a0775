"""What help() shows of the two modules: each class says first how it is
made, with the constructor's own parameters; the constructor, every public
operation and attribute, and each module's public functions carry a purpose
line under the signature pybind11 writes; pydoc renders all of them; and an
upper-case name a doc cites is one the module really has (or the environment
variable it reads)."""

from __future__ import annotations

import pydoc
import re
import types
from pathlib import Path

import pytest

import brenvik.orvane as orvane_module
import brenvik.travenor as travenor_module

MODULES = {orvane_module.Orvane: orvane_module, travenor_module.Travenor: travenor_module}
CLASSES = list(MODULES)
CITED_NAME = re.compile(r"\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b")

# The operations each class serves its host, by their public names.
SERVED_OPERATIONS = {
    orvane_module.Orvane: {
        "get_skills",
        "get_skill_input_info",
        "get_pre_context",
        "get_post_context",
        "get_skill_advanced_parameters",
        "has_skill_context",
        "set_skill_inputs",
        "set_skill_advanced_parameters",
        "run",
        "submit_run_batch",
        "monitor_run",
        "analyze",
        "review_analyze",
        "validate_inputs",
        "validate_workflow",
        "validate_set_skill_inputs_structure",
        "validate_set_skill_inputs",
        "validate_set_skill_advanced_parameters",
        "validate_case_names",
        "validate_analysis_parameters",
        "validate_lhs_input",
        "build_mcp_input_error",
        "build_case_names_input_error",
        "build_skill_selection_error",
        "get_prerequisite_case_state",
        "generate_lhs_samples",
        "set_custom_vsp_design_vars",
    },
    travenor_module.Travenor: {
        "get_scenario_summaries",
        "get_scenario_payload_info",
        "build_workflow",
        "validate_run_arguments",
        "check_expected",
        "advance",
        "execute",
    },
}


def environment_variables() -> set[str]:
    """The ORVANE_ variables the README's Environment table lists."""
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    table = readme.split("## Environment", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `(ORVANE_[A-Z_]+)` \|", table, re.MULTILINE))


def signature_and_purpose(doc: str, name: str) -> tuple[str, str]:
    """pybind11's signature line and the first line after it."""
    lines = [line.strip() for line in doc.splitlines() if line.strip()]
    assert lines[0].startswith(f"{name}("), doc
    assert len(lines) > 1, f"{name} has no purpose line: {doc!r}"
    return lines[0], lines[1]


def parameter_names(signature: str) -> list[str]:
    inside = signature[signature.index("(") + 1 : signature.rindex(")")]
    return [part.split(":")[0].strip() for part in inside.split(",") if part.strip()]


def public_members(cls) -> dict[str, object]:
    return {name: member for name, member in vars(cls).items() if not name.startswith("_")}


def documented_lines(cls) -> dict[str, str]:
    """Each public operation's and attribute's purpose line, and the constructor's."""
    found = {"__init__": signature_and_purpose(cls.__init__.__doc__, "__init__")[1]}
    for name, member in public_members(cls).items():
        if isinstance(member, property):
            assert member.__doc__ and member.__doc__.strip(), f"{cls.__name__}.{name} has no doc"
            found[name] = member.__doc__.strip().splitlines()[0]
        else:
            found[name] = signature_and_purpose(getattr(cls, name).__doc__, name)[1]
    return found


def module_functions(module) -> dict[str, object]:
    return {
        name: value
        for name, value in vars(module).items()
        if not name.startswith("_") and isinstance(value, types.BuiltinFunctionType)
    }


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_the_class_doc_opens_with_the_constructor_and_its_parameters(cls):
    signature, purpose = signature_and_purpose(cls.__init__.__doc__, "__init__")
    parameters = [name for name in parameter_names(signature) if name != "self"]
    assert parameters
    constructor = f"{cls.__name__}({', '.join(parameters)})"
    assert cls.__doc__.splitlines()[0].startswith(constructor + ": ")
    assert purpose.startswith(constructor + ": ")


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_every_public_member_has_a_purpose_line_that_help_shows(cls):
    lines = documented_lines(cls)
    operations = [name for name, member in public_members(cls).items() if not isinstance(member, property)]
    assert SERVED_OPERATIONS[cls] <= set(operations)
    rendered = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    for line in cls.__doc__.splitlines():
        assert line.strip() in rendered
    for name, line in lines.items():
        # A purpose, not the name or the signature said again.
        assert len(line.split()) >= 4 and "(self" not in line, (name, line)
        assert line in rendered, name
    # No two members share one text: each says what it does itself.
    assert len(set(lines.values())) == len(lines)


@pytest.mark.parametrize("module", [orvane_module, travenor_module], ids=lambda module: module.__name__)
def test_the_module_doc_and_its_public_functions_show_in_help(module):
    rendered = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert module.__doc__.splitlines()[0] in rendered
    for name, function in module_functions(module).items():
        purpose = signature_and_purpose(function.__doc__, name)[1]
        assert purpose in rendered, name


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_every_upper_case_name_a_doc_cites_exists(cls):
    module = MODULES[cls]
    texts = [module.__doc__, cls.__doc__, *documented_lines(cls).values()]
    texts += [function.__doc__ for function in module_functions(module).values()]
    cited = {name for text in texts for name in CITED_NAME.findall(text)}
    assert cited
    variables = environment_variables()
    assert {"ORVANE_RUN_MODE", "ORVANE_MONITOR_TIMEOUT_SECONDS", "ORVANE_EXECUTOR_DEADLINE_SECONDS"} <= variables
    for name in cited:
        assert hasattr(module, name) or name in variables, name


def test_the_monitor_poll_interval_the_docs_cite_is_the_one_monitor_run_reads():
    purpose = signature_and_purpose(orvane_module.Orvane.monitor_run.__doc__, "monitor_run")[1]
    assert "WAIT_FOR_RUN_POLL_INTERVAL_SECONDS" in purpose
    default = re.search(r"WAIT_FOR_RUN_POLL_INTERVAL_SECONDS \((\d+)\)", orvane_module.__doc__)
    assert default and int(default.group(1)) == orvane_module.WAIT_FOR_RUN_POLL_INTERVAL_SECONDS
