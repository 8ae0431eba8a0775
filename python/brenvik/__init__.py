"""brenvik: orchestration back end for aircraft-design analyses.

The two extension modules are `brenvik.orvane` (the `Orvane` orchestrator)
and `brenvik.travenor` (the `Travenor` scenario engine).
"""
