from brenvik.mcp_server.cli import main

main()
