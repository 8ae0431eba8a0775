"""Base classes shared by the Veldra agent packages."""

from .agent import BaseAgent
from .cli import run_skill_module
from .files import write_json
from .skill import BaseSkill
from .values import (
    CaseError,
    alpha_problem,
    finite_number,
    input_problem,
    length_problem,
    parameter_value,
    shown_value,
)

__version__ = "0.4.0"
__all__ = [
    "BaseAgent",
    "BaseSkill",
    "CaseError",
    "alpha_problem",
    "finite_number",
    "input_problem",
    "length_problem",
    "parameter_value",
    "run_skill_module",
    "shown_value",
    "write_json",
]
