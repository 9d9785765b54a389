"""Coordinates and state containers."""
