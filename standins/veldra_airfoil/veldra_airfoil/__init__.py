"""Airfoil agent: NACA 4-digit meshes and thin-airfoil aerodynamics."""

from .agent import AirfoilAgent

__version__ = "0.2.0"
__all__ = ["AirfoilAgent"]
