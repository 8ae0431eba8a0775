"""set_custom_vsp_design_vars: vsp_design_vars.json from the OpenVSP model
aircraft.vsp3 (through the openvsp stand-in), the two design-variable
tables, every refusal, and the model emptied and an earlier file kept
whenever a call fails."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import openvsp
import pytest

import brenvik.orvane as orvane_module

DATA = Path(__file__).resolve().parent.parent / "data" / "utilities"
SUCCESS = {"status": "success", "file": "vsp_design_vars.json"}
EARLIER = b'{\n  "Old_Wing": {}\n}'
WING_NAMES = "chord, dihedral, pitch_angle, shape, span, streamwise_position, sweep, twist, vertical_position"
TAIL_NAMES = "pitch_angle, streamwise_position, twist, vertical_position"


@pytest.fixture
def model(work_dir):
    """Writes aircraft.vsp3 from (name, number of cross sections) pairs."""

    def write(*geoms: tuple[str, int]) -> Path:
        path = work_dir / "aircraft.vsp3"
        path.write_text(json.dumps({"geoms": [{"name": name, "num_xsec": count} for name, count in geoms]}))
        return path

    return write


@pytest.fixture
def vsp_calls(monkeypatch):
    """Every call the operation makes on openvsp, in order, with its arguments."""
    calls = []
    for name in ("ClearVSPModel", "ReadVSPFile", "Update", "FindGeomsWithName", "GetXSecSurf", "GetNumXSec"):
        original = getattr(openvsp, name)

        def recorded(*args, _name=name, _original=original):
            calls.append((_name, *args))
            return _original(*args)

        monkeypatch.setattr(openvsp, name, recorded)
    return calls


@pytest.fixture(autouse=True)
def _empty_model():
    """Each test starts and ends with an empty model (with the real clear,
    whatever a test patched in)."""
    clear = openvsp.ClearVSPModel
    clear()
    yield
    clear()


def design_vars(work_dir: Path) -> dict:
    return json.loads((work_dir / "vsp_design_vars.json").read_text(encoding="ascii"))


def layout(value):
    """The member names of a nested object, in file order."""
    return {key: layout(member) for key, member in value.items()} if isinstance(value, dict) else None


def test_the_worked_example_byte_for_byte(orv, work_dir, model, vsp_calls):
    model(("Fuselage", 4), ("Main_Wing", 3))
    result = orv.set_custom_vsp_design_vars({"Main_Wing": ["chord", "shape", "chord"]})
    assert result == SUCCESS and list(result) == ["status", "file"]
    assert (work_dir / "vsp_design_vars.json").read_bytes() == (DATA / "vsp_design_vars.example.json").read_bytes()
    geometry = str(work_dir / "aircraft.vsp3")
    assert vsp_calls == [
        ("ClearVSPModel",),
        ("ReadVSPFile", geometry),
        ("Update",),
        ("FindGeomsWithName", "Main_Wing"),
        ("GetXSecSurf", "GEOM0001", 0),
        ("GetNumXSec", "GEOM0001_XSECSURF0"),
        ("ClearVSPModel",),
    ]
    assert openvsp.FindGeoms() == []
    assert sorted(path.name for path in work_dir.iterdir()) == ["aircraft.vsp3", "vsp_design_vars.json"]


def test_every_template_of_both_kinds_byte_for_byte(orv, work_dir, model):
    model(("Main_Wing", 2), ("HTail", 3))
    request = {
        "Main_Wing": [
            "shape",
            "twist",
            "span",
            "sweep",
            "dihedral",
            "chord",
            "streamwise_position",
            "vertical_position",
            "pitch_angle",
        ],
        "HTail": ["twist", "streamwise_position", "vertical_position", "pitch_angle"],
    }
    assert orv.set_custom_vsp_design_vars(request) == SUCCESS
    assert (work_dir / "vsp_design_vars.json").read_bytes() == (
        DATA / "vsp_design_vars.every_template.json"
    ).read_bytes()


def test_the_tables_are_module_constants_keyed_by_kind_then_category():
    constants = [name for name in vars(orvane_module) if name.isupper()]
    assert constants[constants.index("COMMON_PARAMETER_OVERRIDES_KEY") :] == [
        "COMMON_PARAMETER_OVERRIDES_KEY",
        "MAX_CASES",
        "MAX_PARAMETERS",
        "MAX_CASE_INPUT_BYTES",
        "MAX_ADVANCED_TEXT_LENGTH",
        "MAX_LHS_SAMPLES",
        "MAX_LHS_VALUES",
        "MAX_LHS_NAME_LENGTH",
        "MAX_LHS_SET_BYTES",
        "MAX_VSP_COMPONENTS",
        "MAX_VSP_DESIGN_SECTIONS",
        "MAX_PROBLEMS",
        "MAX_QUOTED_LENGTH",
        "VSP_DESIGN_VAR_TEMPLATE",
        "VSP_INTUITIVE_VARIABLES",
        "WORKFLOW_VERSION",
    ]
    template = orvane_module.VSP_DESIGN_VAR_TEMPLATE
    intuitive = orvane_module.VSP_INTUITIVE_VARIABLES
    categories = ["section_variables", "first_section_variables", "component_variables"]
    assert {kind: list(blocks) for kind, blocks in template.items()} == {"Wing": categories, "Tail": categories}
    assert template["Tail"]["first_section_variables"] == {}
    assert template["Wing"]["section_variables"]["Au"] == (
        "UpperCoeff_{section}",
        "Au_{*}",
        "upper-surface CST airfoil shape coefficient for Wing component spanwise section {section}.",
    )
    assert intuitive["Wing"]["chord"] == ["Root_Chord", "Tip_Chord"]
    assert ", ".join(sorted(intuitive["Wing"])) == WING_NAMES
    assert ", ".join(sorted(intuitive["Tail"])) == TAIL_NAMES
    # Every template name is named by exactly one intuitive name and lies in exactly one category.
    for kind in ("Wing", "Tail"):
        named = [name for names in intuitive[kind].values() for name in names]
        in_categories = [name for block in template[kind].values() for name in block]
        assert sorted(named) == sorted(in_categories) and len(set(named)) == len(named)


@pytest.mark.parametrize(
    ("geoms", "request_", "expected"),
    [
        pytest.param(
            [("Main_Wing", 3)],
            {"Main_Wing": ["twist", "twist"]},
            {"Main_Wing": {"XSec_1": {"Twist": None}, "XSec_2": {"Twist": None}}},
            id="twist-twice",
        ),
        pytest.param(
            [("Main_Wing", 2)],
            {"Main_Wing": ["chord"]},
            {"Main_Wing": {"XSec_1": {"Tip_Chord": None, "Root_Chord": None}}},
            id="chord-two-xsecs",
        ),
        pytest.param(
            [("Elevator_Tail", 2)],
            {"Elevator_Tail": ["pitch_angle", "twist"]},
            {"Elevator_Tail": {"XSec_1": {"Twist": None}, "XForm": {"Y_Rel_Rotation": None}}},
            id="component-groups-last",
        ),
        pytest.param(
            [("Main_Wing", 2), ("VTail", 2)],
            {"VTail": [], "Main_Wing": []},
            {"VTail": {}, "Main_Wing": {}},
            id="empty-lists-in-request-order",
        ),
    ],
)
def test_groups_and_parameters_in_the_order_first_produced(orv, work_dir, model, geoms, request_, expected):
    model(*geoms)
    assert orv.set_custom_vsp_design_vars(request_) == SUCCESS
    assert layout(design_vars(work_dir)) == expected
    assert list(design_vars(work_dir)) == list(expected)


def test_an_empty_request_still_reads_and_empties_the_model(orv, work_dir, model, vsp_calls):
    model(("Main_Wing", 3))
    assert orv.set_custom_vsp_design_vars({}) == SUCCESS
    assert (work_dir / "vsp_design_vars.json").read_bytes() == b"{}"
    assert [call[0] for call in vsp_calls] == ["ClearVSPModel", "ReadVSPFile", "Update", "ClearVSPModel"]


def test_names_outside_ascii_are_escaped(orv, work_dir, model):
    model(("A\u00e9ro_Wing_\U0001d4e6", 2))
    orv.set_custom_vsp_design_vars({"A\u00e9ro_Wing_\U0001d4e6": []})
    assert (work_dir / "vsp_design_vars.json").read_bytes() == b'{\n  "A\\u00e9ro_Wing_\\ud835\\udce6": {}\n}'


@pytest.mark.parametrize(
    ("name", "kind"),
    [
        ("wing_tail", "Wing"),
        ("Wing Tail", "Wing"),
        ("W I N G", "Wing"),
        ("main-wing", "Wing"),
        ("Horizontal Tail", "Tail"),
        ("h_tail", "Tail"),
        ("HTAIL", "Tail"),
        ("T_A_I_L", "Tail"),
    ],
)
def test_the_kind_comes_from_the_name(orv, model, name, kind):
    model((name, 2))
    if kind == "Wing":
        assert orv.set_custom_vsp_design_vars({name: ["chord"]}) == SUCCESS
    else:
        with pytest.raises(ValueError) as caught:
            orv.set_custom_vsp_design_vars({name: ["chord"]})
        assert str(caught.value) == f"Unsupported Tail template(s): chord. Expected one or more of: {TAIL_NAMES}."


@pytest.mark.parametrize(
    ("geoms", "request_", "error", "message"),
    [
        ([("Main_Wing", 3)], {"   ": []}, ValueError, "Each VSP component name must be a non-empty string."),
        ([("Main_Wing", 3)], {"": []}, ValueError, "Each VSP component name must be a non-empty string."),
        ([("Main_Wing", 3)], {7: []}, ValueError, "Each VSP component name must be a non-empty string."),
        (
            [("Fuselage", 3)],
            {"Fuselage": []},
            ValueError,
            "Could not identify `Fuselage` as a Wing or Tail component from its VSP name.",
        ),
        (
            [("Main_Wing", 3)],
            {"Other_Wing": []},
            RuntimeError,
            "Expected exactly one OpenVSP component named `Other_Wing`, found 0.",
        ),
        (
            [("Main_Wing", 3), ("Main_Wing", 2)],
            {"Main_Wing": []},
            RuntimeError,
            "Expected exactly one OpenVSP component named `Main_Wing`, found 2.",
        ),
        (
            [("main_wing", 3)],
            {"Main_Wing": []},
            RuntimeError,
            "Expected exactly one OpenVSP component named `Main_Wing`, found 0.",
        ),
        (
            [("Main_Wing", 3)],
            {"Main_Wing": "chord"},
            ValueError,
            "design_var_info[`Main_Wing`] must be a list of template names.",
        ),
        (
            [("Main_Wing", 3)],
            {"Main_Wing": ["chord", 3]},
            ValueError,
            "design_var_info[`Main_Wing`] must be a list of template names.",
        ),
        (
            [("Main_Wing", 3)],
            {"Main_Wing": ("chord",)},
            ValueError,
            "design_var_info[`Main_Wing`] must be a list of template names.",
        ),
        (
            [("HTail", 3)],
            {"HTail": ["chord"]},
            ValueError,
            f"Unsupported Tail template(s): chord. Expected one or more of: {TAIL_NAMES}.",
        ),
        (
            [("Main_Wing", 3)],
            {"Main_Wing": ["Au", "shape", "Au"]},
            ValueError,
            f"Unsupported Wing template(s): Au. Expected one or more of: {WING_NAMES}.",
        ),
        (
            [("Main_Wing", 3)],
            {"Main_Wing": ["Twist", "twist", "Chord", "Al"]},
            ValueError,
            f"Unsupported Wing template(s): Al, Chord, Twist. Expected one or more of: {WING_NAMES}.",
        ),
        (
            [("Main_Wing", 1)],
            {"Main_Wing": ["chord"]},
            RuntimeError,
            "OpenVSP component `Main_Wing` has no design sections.",
        ),
        ([("Main_Wing", 0)], {"Main_Wing": []}, RuntimeError, "OpenVSP component `Main_Wing` has no design sections."),
        (
            [("Main_Wing", 3), ("HTail", 2)],
            {"Main_Wing": ["chord"], "HTail": ["span"]},
            ValueError,
            f"Unsupported Tail template(s): span. Expected one or more of: {TAIL_NAMES}.",
        ),
    ],
    ids=[
        "blank-name",
        "empty-name",
        "non-text-name",
        "neither-kind",
        "no-geometry",
        "two-geometries",
        "names-are-exact",
        "text-for-list",
        "number-in-list",
        "tuple-for-list",
        "tail-chord",
        "template-name-once",
        "sorted-by-code-point",
        "one-xsec",
        "no-xsec",
        "fault-in-second-component",
    ],
)
def test_a_refused_request_empties_the_model_and_keeps_the_earlier_file(
    orv, work_dir, model, geoms, request_, error, message
):
    model(*geoms)
    (work_dir / "vsp_design_vars.json").write_bytes(EARLIER)
    with pytest.raises(error) as caught:
        orv.set_custom_vsp_design_vars(request_)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert openvsp.FindGeoms() == []
    assert (work_dir / "vsp_design_vars.json").read_bytes() == EARLIER


def test_a_fault_found_later_comes_after_every_earlier_component_was_looked_up(orv, work_dir, model, vsp_calls):
    model(("Main_Wing", 3), ("Fin_Tail", 2))
    with pytest.raises(RuntimeError):
        orv.set_custom_vsp_design_vars({"Main_Wing": ["chord"], "Fin_Tail": ["twist"], "Rudder_Tail": []})
    assert [call[:2] for call in vsp_calls if call[0] in ("FindGeomsWithName", "GetNumXSec")] == [
        ("FindGeomsWithName", "Main_Wing"),
        ("GetNumXSec", "GEOM0000_XSECSURF0"),
        ("FindGeomsWithName", "Fin_Tail"),
        ("GetNumXSec", "GEOM0001_XSECSURF0"),
        ("FindGeomsWithName", "Rudder_Tail"),
    ]


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_no_geometry_file_is_refused_before_openvsp_is_touched(orv, work_dir, vsp_calls, kind):
    if kind == "directory":
        (work_dir / "aircraft.vsp3").mkdir()
    (work_dir / "vsp_design_vars.json").write_bytes(EARLIER)
    with pytest.raises(FileNotFoundError) as caught:
        orv.set_custom_vsp_design_vars({"Main_Wing": ["chord"]})
    assert str(caught.value) == (
        f"Custom OpenVSP geometry was not found: {work_dir / 'aircraft.vsp3'}. "
        "Ask the user to provide aircraft.vsp3 in the working directory."
    )
    assert vsp_calls == []
    assert (work_dir / "vsp_design_vars.json").read_bytes() == EARLIER


def test_a_link_to_a_model_file_counts(orv, work_dir, tmp_path):
    target = tmp_path / "elsewhere.vsp3"
    target.write_text(json.dumps({"geoms": [{"name": "Main_Wing", "num_xsec": 2}]}))
    (work_dir / "aircraft.vsp3").symlink_to(target)
    assert orv.set_custom_vsp_design_vars({"Main_Wing": []}) == SUCCESS


@pytest.mark.parametrize("design_var_info, type_name", [(None, "NoneType"), ([], "list"), ("Main_Wing", "str")])
def test_a_request_that_is_no_dict_is_refused_before_the_geometry_check(orv, work_dir, design_var_info, type_name):
    with pytest.raises(TypeError) as caught:
        orv.set_custom_vsp_design_vars(design_var_info)
    assert str(caught.value) == f"Argument 'design_var_info' has incorrect type (expected dict, got {type_name})"


def test_without_openvsp_the_error_says_what_is_needed(orv, work_dir, model, monkeypatch):
    model(("Main_Wing", 3))
    monkeypatch.setitem(sys.modules, "openvsp", None)
    with pytest.raises(RuntimeError) as caught:
        orv.set_custom_vsp_design_vars({"Main_Wing": []})
    assert str(caught.value) == "set_custom_vsp_design_vars requires the `openvsp` Python package."
    assert isinstance(caught.value.__cause__, ImportError)
    assert not (work_dir / "vsp_design_vars.json").exists()


def test_another_error_while_loading_openvsp_passes_through(orv, model, tmp_path, monkeypatch):
    model(("Main_Wing", 3))
    broken = tmp_path / "broken_api"
    broken.mkdir()
    (broken / "openvsp.py").write_text("raise ValueError('licence check failed')\n")
    monkeypatch.syspath_prepend(str(broken))
    monkeypatch.delitem(sys.modules, "openvsp")
    with pytest.raises(ValueError, match="^licence check failed$"):
        orv.set_custom_vsp_design_vars({"Main_Wing": []})


class ModelBroke(Exception):
    pass


def test_errors_of_openvsp_pass_through_and_the_model_is_emptied(orv, work_dir, model, monkeypatch):
    model(("Main_Wing", 3))
    failure = ModelBroke("no surface")

    def get_xsec_surf(geom_id, index):
        raise failure

    monkeypatch.setattr(openvsp, "GetXSecSurf", get_xsec_surf)
    with pytest.raises(ModelBroke) as caught:
        orv.set_custom_vsp_design_vars({"Main_Wing": ["chord"]})
    assert caught.value is failure
    assert openvsp.FindGeoms() == []


def test_an_unreadable_model_fails_with_openvsps_error(orv, work_dir):
    (work_dir / "aircraft.vsp3").write_text("not a model")
    with pytest.raises(json.JSONDecodeError):
        orv.set_custom_vsp_design_vars({"Main_Wing": []})


def clear_failing_on(monkeypatch, call_number: int) -> list[str]:
    """Makes the `call_number`-th ClearVSPModel fail; returns the list of
    calls made on the model (clears, and the read)."""
    calls = []
    read = openvsp.ReadVSPFile

    def clear():
        calls.append("clear")
        if calls.count("clear") == call_number:
            raise ModelBroke(f"clear {call_number} failed")

    def read_file(path):
        calls.append("read")
        read(path)

    monkeypatch.setattr(openvsp, "ClearVSPModel", clear)
    monkeypatch.setattr(openvsp, "ReadVSPFile", read_file)
    return calls


def test_a_failing_first_clear_reads_nothing_and_clears_no_more(orv, model, monkeypatch):
    model(("Main_Wing", 3))
    calls = clear_failing_on(monkeypatch, 1)
    with pytest.raises(ModelBroke, match="^clear 1 failed$"):
        orv.set_custom_vsp_design_vars({"Main_Wing": []})
    assert calls == ["clear"]


@pytest.mark.parametrize(
    ("request_", "error", "message"),
    [
        ({"Main_Wing": ["chord"]}, ModelBroke, "clear 2 failed"),
        # Both fail: the failure of the request is reported, the clear's rides along as a note.
        ({"Fuselage": []}, ValueError, "Could not identify `Fuselage` as a Wing or Tail component from its VSP name."),
    ],
    ids=["only-the-clear-fails", "request-and-clear-fail"],
)
def test_a_failing_final_clear_fails_the_call_and_writes_nothing(
    orv, work_dir, model, monkeypatch, request_, error, message
):
    model(("Main_Wing", 3))
    (work_dir / "vsp_design_vars.json").write_bytes(EARLIER)
    calls = clear_failing_on(monkeypatch, 2)
    with pytest.raises(error) as caught:
        orv.set_custom_vsp_design_vars(request_)
    assert str(caught.value) == message
    if error is not ModelBroke:
        assert any("clear 2 failed" in note for note in caught.value.__notes__)
    assert calls == ["clear", "read", "clear"]
    assert (work_dir / "vsp_design_vars.json").read_bytes() == EARLIER


def test_an_earlier_file_that_does_not_parse_is_kept_aside_when_replaced(orv, work_dir, model):
    model(("Main_Wing", 2))
    (work_dir / "vsp_design_vars.json").write_bytes(b"{hand-edited")
    orv.set_custom_vsp_design_vars({"Main_Wing": []})
    assert design_vars(work_dir) == {"Main_Wing": {}}
    assert [path.read_bytes() for path in work_dir.glob("vsp_design_vars.json.corrupt-*")] == [b"{hand-edited"]


def test_the_request_is_read_once_even_when_a_lookup_changes_it(orv, work_dir, model, monkeypatch):
    model(("Main_Wing", 2), ("HTail", 2))
    request = {"Main_Wing": ["chord"], "HTail": ["twist"]}
    original = openvsp.FindGeomsWithName

    def find(name):
        request.pop("HTail", None)
        request["Added_Wing"] = []
        return original(name)

    monkeypatch.setattr(openvsp, "FindGeomsWithName", find)
    assert orv.set_custom_vsp_design_vars(request) == SUCCESS
    assert list(design_vars(work_dir)) == ["Main_Wing", "HTail"]


def test_the_module_loads_without_openvsp(tmp_path):
    code = (
        "import sys; sys.modules['openvsp'] = None; import brenvik.orvane as o; "
        "print(list(o.VSP_INTUITIVE_VARIABLES), 'openvsp' in sys.modules and sys.modules['openvsp'] is not None)"
    )
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['Wing', 'Tail'] False"
