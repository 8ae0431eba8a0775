from veldra_base import BaseAgent

from .skills import AGENT, EstimateWingLift, GenerateWingGeometry


class WingAgent(BaseAgent):
    name = AGENT
    skill_classes = (GenerateWingGeometry, EstimateWingLift)
