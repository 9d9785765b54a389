"""An Ellipsoid whose geodetic conversion is a sphere's, recording what it was given."""

import numpy as np

from tavrolin.datamodel import GeodeticState_dtype

calls = []


class Ellipsoid:
    def __init__(self, name, radius):
        self.name = name
        self.radius = radius

    def geodetic_state_from_state_vector(self, r, v):
        calls.append((self, r, v))
        r = np.asarray(r)
        records = np.zeros(r.shape[0], dtype=GeodeticState_dtype)
        norm = np.linalg.norm(r, axis=1)
        records["lat"] = np.arcsin(r[:, 2] / norm)
        records["lon"] = np.arctan2(r[:, 1], r[:, 0])
        records["alt"] = norm - self.radius
        return records

    def __repr__(self):
        return f"<ellipsoid {self.name}>"


WGS84 = Ellipsoid("WGS84", 6378137.0)
WGS72 = Ellipsoid("WGS72", 6378135.0)
GRS80 = Ellipsoid("GRS80", 6378137.0)
