from veldra_base import BaseAgent

from .skills import EstimateWingLift, GenerateWingGeometry


class WingAgent(BaseAgent):
    name = "wing"
    skill_classes = (GenerateWingGeometry, EstimateWingLift)
