"""tavrolin.dask on a local cluster of worker processes, against the in-memory calls.

Frame and geodetic conversion of dask arrays must give, block by block, the bytes the
in-memory calls give for the whole arrays (`transform_to`, and for `sv.geo()` the ellipsoid's
method on the ITRF states: in this process the state module is bound to test doubles), build
their graphs without computing anything, and call the frame once per block; frames and
ellipsoids reach the workers as the module's own objects, blocks run with the Earth-orientation
state the graph was built with (or refuse it), and on one kernel thread unless told otherwise."""

import pickle

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import dask  # noqa: E402

import tavrolin.dask as tdask  # noqa: E402
from tavrolin.datamodel import GeodeticState_dtype  # noqa: E402
from tavrolin.frames.frames import ENU, GCRF, ITRF, TEME, Frame  # noqa: E402
from tavrolin.mathtools.ellipsoid.ellipsoid import GRS80, WGS72, WGS84, Ellipsoid  # noqa: E402

N = 20_011
# Uneven blocks, one short. A block of no more epochs than the precession-nutation nodes they
# need (a dozen) has the series evaluated at each epoch rather than interpolated, as an
# in-memory call of that size does: within 1e-11 rad, but not the same bytes.
CHUNKS = (5_000, 64, 8_191, 6_756)


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def in_memory_geo(t, r, v, frame="gcrf", ellipsoid=WGS84):
    """What sv.geo(ellipsoid) computes for StateVector(t, r, v, frame)."""
    frame = Frame[frame] if isinstance(frame, str) else frame
    return ellipsoid.geodetic_state_from_state_vector(*frame.transform_to(ITRF, t, r, v))


@pytest.fixture(scope="module")
def states():
    """Low-Earth-orbit states at 1 s steps over five and a half hours, as NumPy and dask."""
    rng = np.random.default_rng(11)
    r = rng.normal(size=(N, 3))
    r *= rng.uniform(6.6e6, 4.2e7, size=(N, 1)) / np.linalg.norm(r, axis=1)[:, None]
    v = rng.normal(size=(N, 3)) * 5e3
    t = np.datetime64("2026-03-20T00:00", "ns") + np.arange(N) * np.timedelta64(1, "s")
    lazy = (
        da.from_array(t, chunks=(CHUNKS,)),
        da.from_array(r, chunks=(CHUNKS, 3)),
        da.from_array(v, chunks=(CHUNKS, 3)),
    )
    return (t, r, v), lazy


@pytest.mark.parametrize(
    "source, target", [("gcrf", "itrf"), ("itrf", "gcrf"), ("teme", "itrf"), (GCRF, TEME), (ITRF, ITRF)]
)
def test_to_frame_on_the_cluster_matches_the_in_memory_call(client, states, source, target):
    (t, r, v), (lt, lr, lv) = states
    r_out, v_out = tdask.to_frame(lt, lr, lv, source, target)
    assert r_out.chunks == lr.chunks and v_out.chunks == lv.chunks
    got_r, got_v = dask.compute(r_out, v_out)
    want_r, want_v = (Frame[source] if isinstance(source, str) else source).transform_to(target, t, r, v)
    assert got_r.tobytes() == want_r.tobytes() and got_v.tobytes() == want_v.tobytes()


@pytest.mark.parametrize("frame, ellipsoid", [("gcrf", WGS84), (TEME, GRS80), ("itrf", Ellipsoid("flat", 6.4e6, 0.3))])
def test_geo_on_the_cluster_matches_sv_geo(client, states, frame, ellipsoid):
    (t, r, v), (lt, lr, lv) = states
    records = tdask.geo(lt, lr, lv, frame, ellipsoid)
    assert records.chunks == lt.chunks and records.dtype == GeodeticState_dtype
    got = records.compute()
    assert got.tobytes() == in_memory_geo(t, r, v, frame, ellipsoid).tobytes()


def test_a_reduction_runs_on_the_workers(client, states):
    (t, r, v), (lt, lr, lv) = states
    highest = tdask.geo(lt, lr, lv)["lat"].max()
    assert highest.compute() == in_memory_geo(t, r, v)["lat"].max()


# In this process, to count the calls; older dask warns of that beside a live cluster client.
LOCAL_SCHEDULER = pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")


@LOCAL_SCHEDULER
def test_graphs_are_built_lazily_with_one_frame_call_per_block(states, monkeypatch):
    (t, r, v), (lt, lr, lv) = states
    calls = []
    original = GCRF.transform_to

    def counting(target, time, r_block, v_block):
        calls.append(len(r_block))
        return original(target, time, r_block, v_block)

    monkeypatch.setitem(vars(GCRF), "transform_to", counting)
    r_out, v_out = tdask.to_frame(lt, lr, lv, GCRF, ITRF)
    records = tdask.geo(lt, lr, lv, GCRF)
    assert calls == []
    with dask.config.set(scheduler="sync"):
        dask.compute(r_out, v_out)
        assert sorted(calls) == sorted(CHUNKS)
        calls.clear()
        records.compute()
    assert sorted(calls) == sorted(CHUNKS)


def test_frames_and_ellipsoids_reach_the_workers_as_the_module_objects(client):
    import tavrolin.frames.frames as frames
    import tavrolin.mathtools.ellipsoid.ellipsoid as ellipsoid

    def is_module_object(module_name, name, obj):
        import importlib

        return getattr(importlib.import_module(module_name), name) is obj

    for module, names in ((frames, ("GCRF", "ITRF", "TEME")), (ellipsoid, ("WGS84", "WGS72", "GRS80"))):
        for name in names:
            obj = getattr(module, name)
            assert client.submit(is_module_object, module.__name__, name, obj).result(), name


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_module_objects_pickle_by_reference(protocol):
    for obj in (GCRF, ITRF, TEME, WGS84, WGS72, GRS80):
        assert pickle.loads(pickle.dumps(obj, protocol)) is obj


def test_other_frames_and_ellipsoids_pickle_by_value():
    site = ENU(0.7, -1.2, 300.0)
    ell = Ellipsoid("mine", 6.4e6, 0.01)
    site_copy, ell_copy = pickle.loads(pickle.dumps((site, ell)))
    assert site_copy is not site and np.array_equal(site_copy.rotation, site.rotation)
    assert ell_copy is not ell and (ell_copy.a, ell_copy.f) == (ell.a, ell.f)


def test_records_round_trip_through_a_chunked_store(states, tmp_path):
    pytest.importorskip("zarr")
    (t, r, v), (lt, lr, lv) = states
    # A store's chunks are regular: all but the last of one size.
    da.to_zarr(lr.rechunk((4_096, 3)), str(tmp_path / "r.zarr"))
    da.to_zarr(lv.rechunk((4_096, 3)), str(tmp_path / "v.zarr"))
    stored_r, stored_v = da.from_zarr(str(tmp_path / "r.zarr")), da.from_zarr(str(tmp_path / "v.zarr"))
    records = tdask.geo(lt.rechunk(stored_r.chunks[0]), stored_r, stored_v)
    store = str(tmp_path / "geo.zarr")
    writes = [da.to_zarr(records[name], store, component=name, compute=False) for name in records.dtype.names]
    dask.compute(*writes)
    want = in_memory_geo(t, r, v)
    for name in records.dtype.names:
        assert da.from_zarr(store, component=name).compute().tobytes() == want[name].tobytes()


def _vectors(n, chunks):
    return da.zeros((n, 3), chunks=(chunks, 3))


def _epochs(n, chunks, unit="ns"):
    return da.from_array(np.arange(n).astype(f"datetime64[{unit}]"), chunks=(chunks,))


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((_epochs(10, 5), np.zeros((10, 3)), _vectors(10, 5)), TypeError, "r must be a dask array"),
        ((_epochs(10, 5), _vectors(10, 5), _vectors(10, (4, 6))), ValueError, "chunked along the epochs"),
        ((_epochs(10, 5), _vectors(9, (5, 4)), _vectors(9, (5, 4))), ValueError, r"shape \(10, 3\)"),
        ((da.zeros(10, chunks=5), _vectors(10, 5), _vectors(10, 5)), ValueError, "datetime64"),
        ((_epochs(10, 5), _vectors(10, 5).astype(np.float32), _vectors(10, 5)), ValueError, "float64"),
    ],
)
def test_inputs_are_checked_when_the_graph_is_built(args, error, match):
    with pytest.raises(error, match=match):
        tdask.to_frame(*args, "gcrf", "itrf")
    with pytest.raises(error, match=match):
        tdask.geo(*args)


def test_frames_and_ellipsoids_are_checked():
    args = (_epochs(10, 5), _vectors(10, 5), _vectors(10, 5))
    with pytest.raises(KeyError, match="unknown frame"):
        tdask.to_frame(*args, "gcrf", "nowhere")
    with pytest.raises(TypeError, match="source must be a Frame"):
        tdask.to_frame(*args, 3, "itrf")
    with pytest.raises(TypeError, match="ellipsoid must be an Ellipsoid"):
        tdask.geo(*args, "gcrf", "WGS84")


@LOCAL_SCHEDULER
def test_epochs_of_another_unit_and_chunked_columns_are_accepted(states):
    (t, r, v), _ = states
    lt = da.from_array(t.astype("datetime64[ms]"), chunks=4_000)
    lr = da.from_array(r, chunks=(4_000, 2))
    lv = da.from_array(v, chunks=(4_000, 1))
    got = tdask.geo(lt, lr, lv).compute(scheduler="sync")
    assert got.tobytes() == in_memory_geo(t, r, v).tobytes()


# ------------------------------------------------------------------ state the graph carries

# MJD of the epochs' first day (2026-03-20): a table of a few rows around it covers them.
MJD = 61119


@pytest.fixture
def eop_state():
    """The installed table and EOP enabled, before and after."""
    from tavrolin.time import eop

    eop.load()
    eop.enable()
    eop.tides(True)
    yield eop
    eop.load()
    eop.enable()
    eop.tides(True)


def _table(tmp_path, ut1_utc, name="finals.all"):
    import eop_tables

    return eop_tables.constant(tmp_path / name, MJD - 2, xp=0.3, yp=0.4, ut1_utc=ut1_utc, dx=0.2, dy=0.1)


@pytest.mark.parametrize("state", ["disabled", "without tides", "loaded"])
def test_the_cluster_applies_the_eop_state_the_graph_was_built_with(client, states, eop_state, tmp_path, state):
    (t, r, v), (lt, lr, lv) = states
    default = in_memory_geo(t, r, v)
    if state == "disabled":
        eop_state.disable()
    elif state == "without tides":
        eop_state.tides(False)
    else:
        eop_state.load(_table(tmp_path, ut1_utc=0.4))
    records = tdask.geo(lt, lr, lv)
    r_out, _ = tdask.to_frame(lt, lr, lv, "gcrf", "itrf")
    want = in_memory_geo(t, r, v)
    want_r, _ = GCRF.transform_to(ITRF, t, r, v)
    assert want.tobytes() != default.tobytes()  # the state matters
    got, got_r = dask.compute(records, r_out)
    assert got.tobytes() == want.tobytes() and got_r.tobytes() == want_r.tobytes()


@pytest.mark.parametrize("change, match", [("removed", "cannot read"), ("rewritten", "holds another table")])
def test_a_table_the_workers_cannot_have_is_refused(client, states, eop_state, tmp_path, change, match):
    _, (lt, lr, lv) = states
    # A table of its own per case, so that no worker has met it before.
    path = _table(tmp_path, ut1_utc=0.1 if change == "removed" else 0.2)
    eop_state.load(path)
    records = tdask.geo(lt, lr, lv)
    if change == "removed":
        path.unlink()
    else:
        _table(tmp_path, ut1_utc=0.3)
    with pytest.raises(eop_state.EopStateError, match=match):
        records.compute()


@LOCAL_SCHEDULER
def test_threaded_blocks_apply_the_built_state_and_leave_this_process_as_it_was(states, eop_state):
    (t, r, v), (lt, lr, lv) = states
    eop_state.disable()
    records = tdask.geo(lt, lr, lv)
    want = in_memory_geo(t, r, v)
    eop_state.enable()
    assert records.compute(scheduler="threads", num_workers=4).tobytes() == want.tobytes()
    assert eop_state.table() is not None


def test_blocks_of_another_state_wait_for_those_running(eop_state):
    # A worker thread runs a block of a graph built with EOP off while another thread gets a
    # block of a graph built with them on: that one waits, then runs with them on.
    import threading

    off, on = eop_state._Snapshot(False), eop_state._snapshot()
    inside, release, seen = threading.Event(), threading.Event(), []

    def first():
        with eop_state._applied(off):
            inside.set()
            release.wait(10)
            seen.append(("first", eop_state.table() is None))

    def second():
        inside.wait(10)
        with eop_state._applied(on):
            seen.append(("second", eop_state.table() is None))

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    inside.wait(10)
    threading.Event().wait(0.1)  # time for the second to block
    assert seen == []
    release.set()
    for thread in threads:
        thread.join(10)
    assert seen == [("first", True), ("second", False)]
    assert eop_state.table() is not None


# ------------------------------------------------------------------ kernel threads per block


@LOCAL_SCHEDULER
@pytest.mark.parametrize("num_threads, expected", [(None, 1), (3, 3), (np.int64(2), 2)])
def test_each_block_runs_its_kernels_on_the_threads_asked_for(states, monkeypatch, num_threads, expected):
    import tavrolin

    _, (lt, lr, lv) = states
    seen = []
    original = GCRF.transform_to

    def recording(target, time, r_block, v_block):
        seen.append(tavrolin.get_num_threads())
        return original(target, time, r_block, v_block)

    monkeypatch.setitem(vars(GCRF), "transform_to", recording)
    kwargs = {} if num_threads is None else {"num_threads": num_threads}
    before = tavrolin.get_num_threads()
    outputs = (*tdask.to_frame(lt, lr, lv, GCRF, ITRF, **kwargs), tdask.geo(lt, lr, lv, GCRF, **kwargs))
    dask.compute(*outputs, scheduler="threads")
    assert seen == [expected] * (2 * len(CHUNKS)) and tavrolin.get_num_threads() == before


def test_a_bad_thread_count_is_refused_when_the_graph_is_built():
    args = (_epochs(10, 5), _vectors(10, 5), _vectors(10, 5))
    with pytest.raises(ValueError, match="number of threads"):
        tdask.geo(*args, num_threads=0)
    with pytest.raises(TypeError, match="number of threads"):
        tdask.to_frame(*args, "gcrf", "itrf", num_threads=1.5)


# The package imported without dask: a fresh interpreter.
def test_without_the_extra_the_import_names_it(python):
    result = python(
        """
        import sys
        sys.modules["dask"] = None  # as if not installed
        try:
            import tavrolin.dask
        except ImportError as error:
            print(error)
        """
    )
    assert 'pip install "tavrolin[dask]"' in result.stdout, result.stdout


# ---------------------------------------------------------------- catalogues


@pytest.fixture(scope="module")
def catalogue():
    """The first 150 objects of the shipped catalogue and one that decays five hours in (SGP4
    itself reports code 1 rather than 6 at the epochs after), at half-hour steps, with the
    in-memory catalogue in each frame."""
    from test_catalog import CATALOGUE

    from tavrolin.catalog import propagate_catalog
    from tavrolin.sources.omm import read_omm

    header = ("OBJECT_NAME,OBJECT_ID,EPOCH,MEAN_MOTION,ECCENTRICITY,INCLINATION,RA_OF_ASC_NODE,ARG_OF_PERICENTER,"
              "MEAN_ANOMALY,EPHEMERIS_TYPE,CLASSIFICATION_TYPE,NORAD_CAT_ID,ELEMENT_SET_NO,REV_AT_EPOCH,BSTAR,"
              "MEAN_MOTION_DOT,MEAN_MOTION_DDOT")
    doomed = "DOOMED,2024-999A,2024-11-01T00:00:00,16.2,.0001,51.6,10,20,30,0,U,99999,999,1,.1,0,0"
    sets = read_omm(CATALOGUE)[:150] + read_omm(header + "\n" + doomed + "\n")
    time = np.datetime64("2024-11-01T00:00", "ns") + np.arange(48) * np.timedelta64(30, "m")
    return sets, time, {f: propagate_catalog(sets, time, f) for f in ("teme", "gcrf", "itrf")}


@pytest.mark.parametrize("frame", ["teme", "gcrf", "itrf"])
def test_a_catalogue_on_the_cluster_is_the_in_memory_one(client, catalogue, frame):
    sets, time, cats = catalogue
    cat = cats[frame]
    # The decay falls in the first block of epochs: the later blocks are decayed all the same.
    assert cat.error[-1, 0] == 0 and (cat.error[-1, 10:] == 6).all()
    r, v, error = tdask.propagate_catalog(sets, time, frame, chunks=(64, 16))
    assert r.chunks == ((64, 64, 23), (16, 16, 16), (3,)) and error.dtype == np.uint8
    r, v, error = client.compute([r, v, error], sync=True)
    assert np.array_equal(r, cat.r, equal_nan=True) and np.array_equal(v, cat.v, equal_nan=True)
    assert np.array_equal(error, cat.error)


def test_catalogue_states_convert_on_the_cluster_as_the_catalogue_does(client, catalogue):
    sets, time, cats = catalogue
    cat = cats["teme"]
    t = da.from_array(time, chunks=16)
    r = da.from_array(cat.r, chunks=(64, 16, 3))
    v = da.from_array(cat.v, chunks=(40, 16, 3))
    r_g, v_g = tdask.to_frame(t, r, v, "teme", "gcrf")
    records = tdask.geo(t, r, v, "teme")
    assert r_g.shape == cat.r.shape and records.shape == cat.error.shape
    r_g, v_g, records = client.compute([r_g, v_g, records], sync=True)
    gcrf = cat.gcrf
    assert np.array_equal(r_g, gcrf.r, equal_nan=True) and np.array_equal(v_g, gcrf.v, equal_nan=True)
    want = cat.geo()
    for field in GeodeticState_dtype.names:
        assert np.array_equal(records[field], want[field], equal_nan=True), field


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"chunks": (0, 10)}, ValueError, "chunks must be two positive whole numbers"),
        ({"frame": 3}, TypeError, "frame must be a Frame or a frame name"),
        ({"sets": []}, ValueError, "no element sets given"),
        ({"sets": ["x"]}, TypeError, "item 0 is a str, not an ElementSet"),
    ],
)
def test_catalogue_arguments_are_checked_when_the_graph_is_built(catalogue, kwargs, error, match):
    sets, time, _ = catalogue
    args = {"sets": sets, "time": time, **kwargs}
    with pytest.raises(error, match=match):
        tdask.propagate_catalog(**args)
