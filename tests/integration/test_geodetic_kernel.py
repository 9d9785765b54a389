"""The native geodetic kernel behind Ellipsoid.geodetic_state_from_state_vector.

It must agree with the NumPy kernel of tests/reference/geodetic_numpy.py (`geodetic_core`,
`geodetic_rates`) to a few ulp wherever that kernel is defined, with the same NaN, infinity
and signed-zero pattern, and read any buffer of plain native doubles it is given.
"""

import math
import sys

import numpy as np
import pytest

from tavrolin.datamodel import GeodeticState_dtype
from tavrolin.mathtools.ellipsoid._geodetic import fill_geodetic_states
from tavrolin.mathtools.ellipsoid.ellipsoid import WGS84, Ellipsoid

from reference import geodetic_numpy

FIELDS = GeodeticState_dtype.names
NAN, INF = math.nan, math.inf
SPHERE = Ellipsoid("sphere", 6371e3, 0.0)
# An evolute of some 3000 km, so that random points often fall inside it.
FLAT = Ellipsoid("flat", 6.4e6, 0.3)
CUSP_EQ = WGS84.a * WGS84.e2
CUSP_POLE = WGS84.b * WGS84.e2 / (1 - WGS84.e2)
V = [1e3, -2e3, 5e2]

HARD_CASES = {
    # Poles and the polar axis.
    "north pole axis": ([0.0, 0.0, 7e6], [10.0, 20.0, 30.0]),
    "south pole axis": ([0.0, 0.0, -7e6], [10.0, 20.0, 30.0]),
    "negative zeros on the axis": ([-0.0, -0.0, -7e6], V),
    "the pole itself": ([0.0, 0.0, WGS84.b], V),
    "a nanometre from the axis": ([1e-9, 0.0, WGS84.b], V),
    "axis, at rest": ([0.0, 0.0, 7e6], [0.0, 0.0, 0.0]),
    # Equator.
    "equator": ([WGS84.a, 0.0, 0.0], [0.0, 0.0, 7.9e3]),
    "equator, antimeridian": ([-WGS84.a, 0.0, 0.0], V),
    "equator, west": ([0.0, -7e6, 0.0], V),
    "equator, diagonal": ([7e6, 7e6, 0.0], V),
    "equator, at rest": ([7e6, 0.0, 0.0], [0.0, 0.0, 0.0]),
    # Centre and inside the evolute.
    "centre": ([0.0, 0.0, 0.0], V),
    "centre, negative zeros": ([-0.0, 0.0, -0.0], V),
    "axis inside the evolute": ([0.0, 0.0, 1e3], V),
    "inside the evolute": ([2e4, 1e4, 5e3], [1.0, 2.0, -1.0]),
    "inside the evolute, higher": ([1e4, 2e4, 3e4], V),
    "polar cusp, inside": ([1e-3, 0.0, CUSP_POLE * (1 - 1e-7)], V),
    "polar cusp, outside": ([1e-3, 0.0, CUSP_POLE * (1 + 1e-7)], V),
    "equatorial cusp, inside": ([CUSP_EQ * (1 - 1e-7), 0.0, 1e-3], V),
    "equatorial cusp, outside": ([CUSP_EQ * (1 + 1e-7), 0.0, 1e-3], V),
    "on the equatorial cusp": ([CUSP_EQ, 0.0, 1.0], V),
    # The equatorial disc inside the evolute.
    "disc, 1 km": ([1e3, 0.0, 0.0], V),
    "disc, 40 km": ([4e4, 0.0, 0.0], V),
    "disc, near its rim": ([42e3, 0.0, 0.0], V),
    "disc, off the x axis": ([2e4, 3e4, 0.0], V),
    "disc, negative zero z": ([2e4, 3e4, -0.0], V),
    # Heights.
    "below the surface": ([3e6, 2e6, 1e6], [1e3, 2e3, -3e3]),
    "just below the surface": ([6.3e6, 0.0, 1e5], V),
    "GEO": ([4.2e7, 1e6, 1e5], [-70.0, 3.07e3, 10.0]),
    "far beyond GEO": ([1e9, 2e9, 3e9], V),
    "huge": ([1e20, -1e20, 1e20], V),
    "huger": ([1e50, 1e50, 1e50], V),
    "beyond the range of the formula": ([1e60, 0.0, 0.0], V),
    "near the largest double": ([1e300, 0.0, 0.0], V),
    "tiny": ([1e-300, 1e-300, 1e-300], V),
    "subnormal": ([5e-324, 0.0, 0.0], V),
    "infinite x": ([INF, 0.0, 0.0], V),
    "infinite z": ([0.0, 0.0, -INF], V),
    # NaN in each component.
    "NaN x": ([NAN, 1e6, 1e6], V),
    "NaN y": ([7e6, NAN, 0.0], V),
    "NaN z": ([7e6, 0.0, NAN], V),
    "NaN vx": ([7e6, 1.0, 2.0], [NAN, 1.0, 1.0]),
    "NaN vy": ([7e6, 1.0, 2.0], [1.0, NAN, 1.0]),
    "NaN vz": ([7e6, 1.0, 2.0], [1.0, 1.0, NAN]),
    "NaN vx on the axis": ([0.0, 0.0, 7e6], [NAN, 1.0, 1.0]),
    "NaN vy on the axis": ([0.0, 0.0, 7e6], [1.0, NAN, 1.0]),
    "NaN vz on the axis": ([0.0, 0.0, 7e6], [1.0, 1.0, NAN]),
    # Signed zeros off the axis.
    "negative zero x": ([-0.0, 7e6, 0.0], V),
    "negative zero y and z": ([7e6, -0.0, -0.0], V),
    "negative zero y, x < 0": ([-7e6, -0.0, 0.0], V),
}


def numpy_states(ell, r, v):
    """The NumPy kernel over all points at once."""
    r, v = np.asarray(r, dtype=float), np.asarray(v, dtype=float)
    out = np.empty(len(r), dtype=GeodeticState_dtype)
    work = np.empty((geodetic_numpy.WORK_ROWS, len(r)))
    lat, lon, alt, lat_dot, lon_dot, alt_dot = rows = np.empty((6, len(r)))
    x, y, z = r.T
    with np.errstate(all="ignore"):
        clat, slat, rho2 = geodetic_numpy.geodetic_core(ell.a, ell.e2, x, y, z, lat, lon, alt, work)
        lon[np.isnan(lat)] = np.nan
        geodetic_numpy.geodetic_rates(
            ell.a, ell.e2, x, y, *v.T, clat, slat, alt, rho2, lat_dot, lon_dot, alt_dot, work[1:4]
        )
    for name, row in zip(FIELDS, rows):
        out[name] = row
    return out


def scales(ell, r, v, ref):
    """The size each field's rounding is relative to.

    Latitude, longitude and lon_dot carry their own relative precision. The height is a
    difference of lengths of the order of the distance from the centre. lat_dot is
    (e_north . v) / (M + h), as ill-conditioned as M + h is small next to M and h (near the
    evolute). alt_dot is a component of v."""
    dist = np.linalg.norm(r, axis=1)
    speed = np.linalg.norm(v, axis=1)
    sin_lat = np.sin(ref["lat"])
    m = ell.a * (1 - ell.e2) / (1 - ell.e2 * sin_lat**2) ** 1.5
    m_plus_h = np.abs(m + ref["alt"])
    return {
        "lat": np.abs(ref["lat"]),
        "lon": np.abs(ref["lon"]),
        "alt": np.maximum(dist, ell.b),
        "lat_dot": (np.abs(ref["lat_dot"]) + speed / m_plus_h) * (m + np.abs(ref["alt"])) / m_plus_h,
        "lon_dot": np.abs(ref["lon_dot"]),
        "alt_dot": speed,
    }


def assert_agree(ell, r, v, labels):
    r, v = np.asarray(r, dtype=float), np.asarray(v, dtype=float)
    with np.errstate(all="ignore"):
        got = ell.geodetic_state_from_state_vector(r, v)
        ref = numpy_states(ell, r, v)
        scale = scales(ell, r, v, ref)
    for name in FIELDS:
        g, e = got[name], ref[name]
        both_nan = np.isnan(g) & np.isnan(e)
        finite = np.isfinite(e) & np.isfinite(g)
        # NaN, infinities and the sign of zeros exactly as the NumPy kernel has them.
        same_special = both_nan | (g == e) & (np.signbit(g) == np.signbit(e)) | finite & (e != 0)
        wrong = np.nonzero(~same_special)[0]
        assert wrong.size == 0, [(labels[i], name, g[i], e[i]) for i in wrong[:5]]
        with np.errstate(all="ignore"):
            off = np.where(finite, np.abs(g - e) / np.spacing(scale[name]), 0.0)
        limit = 8.0 if name == "alt" else 4.0
        worst = int(np.argmax(off))
        assert off[worst] <= limit, (labels[worst], name, g[worst], e[worst], off[worst])


@pytest.mark.parametrize("ell", [WGS84, SPHERE, FLAT], ids=lambda e: e.name)
def test_hard_cases_agree_with_the_numpy_kernel(ell):
    labels = list(HARD_CASES)
    r = [HARD_CASES[k][0] for k in labels]
    v = [HARD_CASES[k][1] for k in labels]
    assert_agree(ell, r, v, labels)


@pytest.mark.parametrize("ell", [WGS84, SPHERE, FLAT], ids=lambda e: e.name)
def test_random_points_agree_with_the_numpy_kernel(ell):
    # All directions, from well inside the evolute to far beyond GEO.
    rng = np.random.default_rng(17)
    n = 50_000
    direction = rng.normal(size=(n, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    r = direction * np.exp(rng.uniform(math.log(1.0), math.log(1e9), size=(n, 1)))
    v = rng.normal(size=(n, 3)) * 7e3
    assert_agree(ell, r, v, [f"random {i}" for i in range(n)])


def test_a_point_left_to_the_slow_path_does_not_disturb_its_neighbours():
    # Points the fast formulas leave out (inside the evolute, NaN, zeros, huge values) are
    # redone separately; each must come back to its own row, whatever its neighbours are.
    rng = np.random.default_rng(23)
    labels = list(HARD_CASES)
    special_r = np.array([HARD_CASES[k][0] for k in labels])
    special_v = np.array([HARD_CASES[k][1] for k in labels])
    n = 200
    r = rng.normal(size=(n, 3)) * 7e6
    v = rng.normal(size=(n, 3)) * 7e3
    rows = rng.choice(n, size=len(labels), replace=False)
    r[rows], v[rows] = special_r, special_v
    with np.errstate(all="ignore"):
        together = WGS84.geodetic_state_from_state_vector(r, v)
        for i in range(n):
            alone = WGS84.geodetic_state_from_state_vector(r[i : i + 1], v[i : i + 1])[0]
            np.testing.assert_array_equal(together[i].tolist(), alone.tolist(), err_msg=str(i))


def test_nan_and_signed_zero_conventions():
    # Beyond agreement with the NumPy kernel, the documented conventions themselves.
    r = [[0.0, 0.0, 7e6], [-0.0, -0.0, 7e6], [-7e6, -0.0, 0.0], [7e6, 0.0, NAN], [0.0, 0.0, 0.0]]
    v = [[1.0, 2.0, 3.0]] * 5
    out = WGS84.geodetic_state_from_state_vector(r, v)
    assert out["lon"][0] == 0.0 and not np.signbit(out["lon"][0])
    assert out["lon"][1] == 0.0 and not np.signbit(out["lon"][1])  # -0.0 is +0.0 here
    assert out["lon"][2] == math.pi  # y = -0.0 is +0.0: pi, not -pi
    assert np.all(np.isnan(out[3].tolist()))  # NaN z: longitude too
    assert out["lat"][4] == math.pi / 2 and out["lon"][4] == 0.0
    assert out["alt"][4] == pytest.approx(-WGS84.b, rel=1e-15)


# ------------------------------------------------------------------ the native function


def call(r, v, out=None, a=WGS84.a, e2=WGS84.e2):
    n = memoryview(r).shape[0]
    out = np.empty(n, dtype=GeodeticState_dtype) if out is None else out
    fill_geodetic_states(a, e2, r, v, out)
    return out


@pytest.fixture
def points():
    rng = np.random.default_rng(9)
    return rng.normal(size=(37, 3)) * 7e6, rng.normal(size=(37, 3)) * 7e3


@pytest.fixture(scope="module")
def exporting(exporter):
    """exporting(array, format, itemsize=8) views `array` as an ndarray whose buffer export
    has that format and itemsize (tests/native_helpers/exporter.c); NumPy itself only ever
    exports "d" for doubles."""

    class Exporting(exporter.ExportingArray):  # a Python subclass, to carry `export`
        pass

    def make(array, format, itemsize=8, shape=None, strides=None, readonly=False):
        view = array.view(Exporting)
        view.export = (
            None if format is None else format.encode(),
            itemsize,
            array.shape if shape is None else shape,
            array.strides if strides is None else strides,
            readonly,
        )
        return view

    return make


def test_fills_the_given_records_in_place(points):
    r, v = points
    out = np.full(len(r), -1.0, dtype=GeodeticState_dtype)
    assert fill_geodetic_states(WGS84.a, WGS84.e2, r, v, out) is None
    expected = WGS84.geodetic_state_from_state_vector(r, v)
    np.testing.assert_array_equal(out, expected)
    # Also through keywords, as the signature says.
    out2 = np.empty_like(out)
    fill_geodetic_states(out=out2, v=v, r=r, e2=WGS84.e2, a=WGS84.a)
    np.testing.assert_array_equal(out2, expected)


@pytest.mark.parametrize(
    "layout",
    ["fortran", "reversed rows", "every other row", "columns of a wider array", "odd address"],
)
def test_any_strides_and_alignment_read_the_same_values(points, layout):
    r, v = points
    expected = call(np.ascontiguousarray(r), np.ascontiguousarray(v))

    def lay(a):
        if layout == "fortran":
            return np.asfortranarray(a)
        if layout == "reversed rows":
            return a[::-1].copy()[::-1]
        if layout == "every other row":
            wide = np.empty((2 * len(a), 3))
            wide[::2] = a
            return wide[::2]
        if layout == "columns of a wider array":
            wide = np.zeros((len(a), 7))
            wide[:, 2:5] = a
            return wide[:, 2:5]
        raw = bytearray(a.nbytes + 1)  # odd address: no double is 8-byte aligned
        b = np.frombuffer(raw, dtype=np.float64, offset=1, count=a.size).reshape(a.shape)
        b[...] = a
        return b

    np.testing.assert_array_equal(call(lay(r), lay(v)), expected)


def test_writes_strided_records(points):
    r, v = points
    wide = np.zeros(2 * len(r), dtype=GeodeticState_dtype)
    fill_geodetic_states(WGS84.a, WGS84.e2, r, v, wide[::2])
    np.testing.assert_array_equal(wide[::2], call(r, v))
    assert not np.any(wide[1::2].tolist())  # the rows between are untouched


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="mprotect through ctypes")
@pytest.mark.parametrize("n", [1, 15, 16, 17, 33])
def test_nothing_past_the_last_row_is_read(python, n):
    # The rows end where an inaccessible page begins: a read past them faults the process.
    python(f"""
        import ctypes, mmap
        import numpy as np
        from tavrolin.datamodel import GeodeticState_dtype
        from tavrolin.mathtools.ellipsoid._geodetic import fill_geodetic_states
        page = mmap.PAGESIZE
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        arrays = []
        for _ in range(2):
            m = mmap.mmap(-1, 2 * page)
            address = ctypes.addressof(ctypes.c_char.from_buffer(m))
            assert libc.mprotect(address + page, page, 0) == 0  # PROT_NONE
            a = np.frombuffer(m, dtype=np.float64, count={n} * 3, offset=page - {n} * 24)
            a = a.reshape({n}, 3)
            a[...] = np.arange({n} * 3).reshape({n}, 3) * 1e5 + 7e6
            arrays.append(a)
        out = np.empty({n}, dtype=GeodeticState_dtype)
        fill_geodetic_states(6378137.0, 0.006694379990141316, arrays[0], arrays[1], out)
        assert np.all(np.isfinite(out.tolist()))
    """)


def test_an_empty_array(points):
    out = call(np.empty((0, 3)), np.empty((0, 3)))
    assert out.shape == (0,)


@pytest.mark.parametrize("format", ["d", "<d", "=d", "@d", "^d"])
def test_plain_native_doubles_in_any_spelling(exporting, points, format):
    r, v = points
    np.testing.assert_array_equal(call(exporting(r, format), exporting(v, format)), call(r, v))


@pytest.mark.parametrize(
    "format, itemsize",
    [(">d", 8), ("!d", 8), ("f", 8), ("q", 8), ("d", 4), ("dd", 8), ("T{d:x:}", 8), ("", 8), (None, 8)],
)
@pytest.mark.parametrize("which", ["positions", "velocities"])
def test_other_formats_are_refused(exporting, points, format, itemsize, which):
    r, v = points
    if which == "positions":
        r = exporting(r, format, itemsize=itemsize)
    else:
        v = exporting(v, format, itemsize=itemsize)
    with pytest.raises(ValueError, match=f"{which}: Buffer dtype mismatch"):
        call(r, v)


@pytest.mark.parametrize(
    "r, v, message",
    [
        (np.zeros((4, 2)), np.zeros((4, 3)), "positions must be a strided buffer of shape"),
        (np.zeros((4, 3)), np.zeros(12), "velocities must be a strided buffer of shape"),
        (np.zeros((4, 3, 1)), np.zeros((4, 3)), "positions must be"),
        (np.zeros((4, 3)), np.zeros((5, 3)), "velocities must have 4 rows"),
    ],
)
def test_shapes_are_checked(r, v, message):
    with pytest.raises(ValueError, match=message):
        call(r, v, out=np.empty(4, dtype=GeodeticState_dtype))


@pytest.mark.parametrize(
    "out",
    [
        np.empty(36, dtype=GeodeticState_dtype),  # one record short
        np.empty(38, dtype=GeodeticState_dtype),
        np.empty((37, 1), dtype=GeodeticState_dtype),
        np.empty((37, 6)),  # the right bytes, but not 48-byte items
        np.empty(37, dtype="S40"),
        bytearray(37 * 48),
    ],
    ids=["short", "long", "2-d", "doubles", "40-byte items", "bytearray"],
)
def test_out_must_be_n_records(points, out):
    r, v = points
    with pytest.raises(ValueError, match="out must be a writable 1-D buffer of 37 records of 48 bytes"):
        call(r, v, out=out)


def test_read_only_out_is_refused_with_the_exporters_error(points):
    r, v = points
    out = np.empty(len(r), dtype=GeodeticState_dtype)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        call(r, v, out=out)
    with pytest.raises(BufferError, match="not writable"):
        call(r, v, out=bytes(len(r) * 48))


@pytest.mark.parametrize("bad", [object(), [[1.0, 2.0, 3.0]], "xyz"])
def test_non_buffers_are_refused(points, bad):
    r, v = points
    with pytest.raises(TypeError):
        call(bad, v)
    with pytest.raises(TypeError):
        fill_geodetic_states(WGS84.a, WGS84.e2, r, bad, np.empty(len(r), dtype=GeodeticState_dtype))


@pytest.mark.parametrize(
    "a, e2, error",
    [
        (0.0, 0.0, ValueError),
        (-1.0, 0.0, ValueError),
        (INF, 0.0, ValueError),
        (NAN, 0.0, ValueError),
        (6.4e6, -1e-3, ValueError),
        (6.4e6, 1.0, ValueError),
        (6.4e6, NAN, ValueError),
        ("6.4e6", 0.0, TypeError),
        (6.4e6, None, TypeError),
    ],
)
def test_ellipsoid_constants_are_checked(points, a, e2, error):
    r, v = points
    with pytest.raises(error):
        call(r, v, a=a, e2=e2)


def test_constants_may_be_any_real_number(points):
    r, v = points
    expected = call(r, v, a=6378137.0)
    np.testing.assert_array_equal(call(r, v, a=6378137), expected)
    np.testing.assert_array_equal(call(r, v, a=np.float64(6378137.0)), expected)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1.0, 0.0, None, None), {}, "missing required argument 'out'"),
        ((1.0, 0.0, None, None, None, None), {}, "takes 5 positional arguments but 6 were given"),
        ((1.0, 0.0, None, None, None), {"a": 1.0}, "multiple values for argument 'a'"),
        ((1.0, 0.0, None, None, None), {"b": 1.0}, "unexpected keyword argument 'b'"),
    ],
)
def test_arguments_bind_as_a_python_function(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        fill_geodetic_states(*args, **kwargs)
