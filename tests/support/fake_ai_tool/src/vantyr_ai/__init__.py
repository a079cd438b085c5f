"""Stand-in for the AI tool in the client's tests (see __main__.py)."""
