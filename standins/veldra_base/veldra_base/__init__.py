"""Base classes shared by the Veldra agent packages."""

from .agent import BaseAgent
from .cli import run_skill_module
from .files import write_json
from .names import is_plain_name
from .skill import BaseSkill
from .values import (
    CaseError,
    alpha_problem,
    differing_lengths,
    finite_number,
    input_problem,
    length_conflict,
    length_problem,
    parameter_value,
    prereq_conflict,
    report_precision,
    run_conflict,
    same_length,
    shortened,
    shown_value,
    stall_warning,
)

__version__ = "0.4.0"
__all__ = [
    "BaseAgent",
    "BaseSkill",
    "CaseError",
    "alpha_problem",
    "differing_lengths",
    "finite_number",
    "input_problem",
    "is_plain_name",
    "length_conflict",
    "length_problem",
    "parameter_value",
    "prereq_conflict",
    "report_precision",
    "run_conflict",
    "run_skill_module",
    "same_length",
    "shortened",
    "shown_value",
    "stall_warning",
    "write_json",
]
