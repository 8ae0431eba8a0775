"""The host MCP server of brenvik.

`brenvik-mcp --work-dir DIR` (or `python -m brenvik.mcp_server`) constructs
one `Orvane` and one `Travenor` over the working directory and serves the
agent's tools over stdio: the scenario tools (`must_call_first`,
`get_scenario_payload_info`, `verify_workflow`, `run_workflow`,
`resume_workflow`), the five lifecycle tools as gated workflow steps, and
the reads and utilities that tool calls name.
"""

from brenvik.mcp_server.backend import Backend
from brenvik.mcp_server.server import TOOLS, create_server

__all__ = ["Backend", "TOOLS", "create_server"]
