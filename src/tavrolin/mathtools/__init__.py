"""Mathematical tools."""
