from veldra_base import BaseAgent

from .skills import GenerateCfdMesh, RunCfdSimulation


class AirfoilAgent(BaseAgent):
    name = "airfoil"
    skill_classes = (GenerateCfdMesh, RunCfdSimulation)
