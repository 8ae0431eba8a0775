#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the main job over a fresh
# working directory: a calling agent's conversation with the MCP server
# brenvik-mcp, through the mcp client over stdio, against the stand-in agents.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python demo/mcp_conversation.py "$@"
