"""Entry point shared by the packages' compute modules.

A compute module is run inside a case directory as
``python -m <package>.compute <skill name>``. It reads the inputs from
``case_info.json`` and the skill's parameters from
``advanced_parameters.json`` and writes the run's result files. A case it
cannot compute ends with "<skill name>: error: <reason>", the line a failed
review names.
"""

from __future__ import annotations

import json
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .params import load_advanced_parameters, param_values
from .runlog import error_line
from .skill import CASE_INFO
from .values import CaseError

Handler = Callable[[Path, dict[str, Any], dict[str, Any]], str]


def run_skill_module(agent_cls: type, handlers: dict[str, Handler], argv: list[str] | None = None) -> int:
    """Run the handler of the skill named in ``argv`` on the current
    directory. Returns the process exit status."""
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 1 or args[0] not in handlers:
        print(f"usage: python -m <module> {{{'|'.join(handlers)}}}", file=sys.stderr)
        return 2
    skill = agent_cls().get_skill(args[0])
    case_dir = Path.cwd()
    try:
        info = json.loads((case_dir / CASE_INFO).read_text(encoding="utf-8"))
        inputs = skill.resolve_inputs(info.get("inputs") or {})
        params = param_values(load_advanced_parameters(case_dir, skill.name, skill.get_asset_package()))
    except (OSError, ValueError, AttributeError) as exc:
        print(error_line(skill.name, f"cannot read the case files: {exc}"), file=sys.stderr)
        return 1
    problems = skill.check_inputs(inputs)
    if problems:
        print(error_line(skill.name, f"invalid inputs: {'; '.join(problems)}"), file=sys.stderr)
        return 1
    try:
        message = handlers[skill.name](case_dir, inputs, params)
    except CaseError as exc:
        print(error_line(skill.name, exc), file=sys.stderr)
        return 1
    print(f"{skill.name}: {message}")
    return 0
