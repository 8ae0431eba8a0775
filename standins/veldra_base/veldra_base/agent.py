"""The agent: a named, ordered collection of long-lived skill objects."""

from __future__ import annotations

from .skill import BaseSkill


class BaseAgent:
    """Subclasses set ``name`` and ``skill_classes`` (in listing order)."""

    name: str = ""
    skill_classes: tuple[type[BaseSkill], ...] = ()

    def __init__(self) -> None:
        self.skills: list[BaseSkill] = [cls() for cls in self.skill_classes]

    def get_skill(self, skill_name: str) -> BaseSkill:
        for skill in self.skills:
            if skill.name == skill_name:
                return skill
        raise ValueError(f"Unknown skill `{skill_name}` for agent `{self.name}`.")
