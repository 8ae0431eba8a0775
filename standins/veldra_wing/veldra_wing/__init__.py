"""Wing agent: planform geometry and lifting-line lift estimates."""

from .agent import WingAgent

__version__ = "0.2.0"
__all__ = ["WingAgent"]
