"""Base classes shared by the Veldra agent packages.

Its names are loaded when first used: a run's root (``python -m
veldra_base.run_root``), which every run starts, loads no more of the
package than it needs."""

from __future__ import annotations

import importlib

__version__ = "0.4.0"

# Each name, by the module it lives in.
_HOMES = {
    "BaseAgent": "agent",
    "BaseSkill": "skill",
    "run_skill_module": "cli",
    "write_json": "files",
    "is_plain_name": "names",
    **dict.fromkeys(
        (
            "CaseError",
            "alpha_problem",
            "differing_lengths",
            "finite_number",
            "input_problem",
            "length_conflict",
            "length_problem",
            "parameter_value",
            "prereq_conflict",
            "report_precision",
            "run_conflict",
            "same_length",
            "shortened",
            "shown_value",
            "stall_warning",
        ),
        "values",
    ),
}
__all__ = sorted(_HOMES)


def __getattr__(name: str) -> object:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{home}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES})
