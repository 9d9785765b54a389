"""Time scales and epochs."""
