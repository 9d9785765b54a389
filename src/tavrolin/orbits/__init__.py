"""Orbital elements, Kepler's equation and two-body and J2 propagation on arrays.

:mod:`tavrolin.orbits.elements` converts states to Keplerian and modified equinoctial
elements and back; :mod:`tavrolin.orbits.kepler` has the anomalies, Kepler's equation and the
propagators.
"""
