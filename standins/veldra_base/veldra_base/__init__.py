"""Base classes shared by the Veldra agent packages."""

from .agent import BaseAgent
from .cli import CaseError, run_skill_module
from .skill import BaseSkill, finite_number, finite_problem, positive_problem

__version__ = "0.4.0"
__all__ = [
    "BaseAgent",
    "BaseSkill",
    "CaseError",
    "finite_number",
    "finite_problem",
    "positive_problem",
    "run_skill_module",
]
