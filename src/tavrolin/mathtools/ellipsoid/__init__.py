"""Reference ellipsoids and geodetic coordinates."""
