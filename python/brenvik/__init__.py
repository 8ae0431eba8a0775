"""brenvik: orchestration back end for aircraft-design analyses.

The two extension modules are `brenvik.orvane` (the `Orvane` orchestrator)
and `brenvik.travenor` (the `Travenor` scenario engine).
"""

# Other distributions may add subpackages to brenvik from their own
# directories (brenvik.base, with the LHS sampler that Orvane looks up when
# it draws samples); nothing here depends on them.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
