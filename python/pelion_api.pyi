"""Type stubs for the pelion_api extension module."""

def init_pelion_logging() -> None:
    """Set up log output on standard error (call once; a second call raises RuntimeError)."""
