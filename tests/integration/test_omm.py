"""Orbit Mean-elements Messages in every format, against the two-line set they come from and
against sgp4's own OMM reader."""

import gzip
import json
import pathlib
import re

import numpy as np
import pytest
from sgp4 import omm as sgp4_omm
from sgp4.api import Satrec, SatrecArray

from support import TESTS_DIR
from tavrolin.sources.omm import read_omm
from tavrolin.sources.tle import propagate, read_tles

EXAMPLES = pathlib.Path(TESTS_DIR).parent / "examples"
CATALOGUE = EXAMPLES / "celestrak-on-orbit-2024-11-01.csv.gz"

ISS_TLE = (
    "ISS (ZARYA)\n"
    "1 25544U 98067A   18184.80969102  .00001614  00000-0  31745-4 0  9993\n"
    "2 25544  51.6414 295.8524 0003435 262.6267 204.2868 15.54005638121106\n"
)
# The same set as a catalogue serves it: 18184.80969102 is 19:25:57.304128 exactly.
ISS = {
    "OBJECT_NAME": "ISS (ZARYA)",
    "OBJECT_ID": "1998-067A",
    "EPOCH": "2018-07-03T19:25:57.304128",
    "MEAN_MOTION": "15.54005638",
    "ECCENTRICITY": ".0003435",
    "INCLINATION": "51.6414",
    "RA_OF_ASC_NODE": "295.8524",
    "ARG_OF_PERICENTER": "262.6267",
    "MEAN_ANOMALY": "204.2868",
    "EPHEMERIS_TYPE": "0",
    "CLASSIFICATION_TYPE": "U",
    "NORAD_CAT_ID": "25544",
    "ELEMENT_SET_NO": "999",
    "REV_AT_EPOCH": "12110",
    "BSTAR": ".31745E-4",
    "MEAN_MOTION_DOT": ".00001614",
    "MEAN_MOTION_DDOT": "0",
}
UNITS = {
    "MEAN_MOTION": "rev/day",
    "INCLINATION": "deg",
    "RA_OF_ASC_NODE": "deg",
    "ARG_OF_PERICENTER": "deg",
    "MEAN_ANOMALY": "deg",
    "BSTAR": "1/ER",
    "MEAN_MOTION_DOT": "rev/day**2",
    "MEAN_MOTION_DDOT": "rev/day**3",
}
METADATA = ("OBJECT_NAME", "OBJECT_ID")
TLE_PARAMETERS = ("EPHEMERIS_TYPE", "CLASSIFICATION_TYPE", "NORAD_CAT_ID", "ELEMENT_SET_NO",
                  "REV_AT_EPOCH", "BSTAR", "MEAN_MOTION_DOT", "MEAN_MOTION_DDOT")


def kvn(*sets, theory="SGP4"):
    out = []
    for fields in sets:
        out += ["CCSDS_OMM_VERS = 2.0", "COMMENT written by the tests", "CREATION_DATE = 2018-07-04T00:00:00",
                "ORIGINATOR = TESTS"]
        out += [f"{k} = {fields[k]}" for k in METADATA if k in fields]
        out += ["CENTER_NAME = EARTH", "REF_FRAME = TEME", "TIME_SYSTEM = UTC"]
        if theory:
            out.append(f"MEAN_ELEMENT_THEORY = {theory}")
        out += ["", "COMMENT mean elements"]
        for k, v in fields.items():
            if k not in METADATA:
                out.append(f"{k} = {v}" + (f" [{UNITS[k]}]" if k in UNITS else ""))
    return "\n".join(out) + "\n"


def xml(*sets, theory="SGP4"):
    def tags(fields, keys, units=False):
        return "".join(
            f'<{k} units="{UNITS[k]}">{fields[k]}</{k}>' if units and k in UNITS else f"<{k}>{fields[k]}</{k}>"
            for k in keys if k in fields
        )

    messages = []
    for f in sets:
        mean = [k for k in f if k not in METADATA and k not in TLE_PARAMETERS]
        messages.append(
            '<omm id="CCSDS_OMM_VERS" version="2.0">\n<header><CREATION_DATE>2018-07-04T00:00:00</CREATION_DATE>'
            "<ORIGINATOR>TESTS</ORIGINATOR></header>\n<body><segment>\n<metadata>"
            + "\n".join(tags(f, [k]) for k in METADATA if k in f)
            + "\n<CENTER_NAME>EARTH</CENTER_NAME>\n<REF_FRAME>TEME</REF_FRAME>\n<TIME_SYSTEM>UTC</TIME_SYSTEM>\n"
            + (f"<MEAN_ELEMENT_THEORY>{theory}</MEAN_ELEMENT_THEORY>" if theory else "")
            + "</metadata>\n<data><COMMENT>mean elements</COMMENT>\n<meanElements>\n"
            + "\n".join(tags(f, [k], units=True) for k in mean)
            + "\n</meanElements>\n<tleParameters>\n"
            + "\n".join(tags(f, [k], units=True) for k in TLE_PARAMETERS if k in f)
            + "\n</tleParameters></data></segment></body></omm>"
        )
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<ndm xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
        + "\n".join(messages)
        + "\n</ndm>\n"
    )


def _number(key, value):
    if key in ("NORAD_CAT_ID", "ELEMENT_SET_NO", "REV_AT_EPOCH", "EPHEMERIS_TYPE"):
        return int(value)
    if key in UNITS or key == "ECCENTRICITY":
        return float(value)
    return value


def json_numbers(*sets):
    return json.dumps([{k: _number(k, v) for k, v in f.items()} for f in sets], indent=1)


def json_strings(*sets):
    extra = {"CCSDS_OMM_VERS": "2.0", "CENTER_NAME": "EARTH", "REF_FRAME": "TEME", "TIME_SYSTEM": "UTC",
             "MEAN_ELEMENT_THEORY": "SGP4", "DECAY_DATE": None}
    return json.dumps([{**extra, **f} for f in sets])


def csv_text(*sets, quoted=False):
    keys = list(sets[0])
    q = (lambda s: f'"{s}"') if quoted else (lambda s: s)
    return "\n".join([",".join(map(q, keys))] + [",".join(q(f[k]) for k in keys) for f in sets]) + "\n"


RENDERINGS = {
    "kvn": kvn,
    "xml": xml,
    "json": json_numbers,
    "json-strings": json_strings,
    "csv": csv_text,
    "csv-quoted": lambda *s: csv_text(*s, quoted=True),
}
# The set's mean elements and the sgp4 record's names of them.
ELEMENTS = {"mean_motion": "no_kozai", "eccentricity": "ecco", "inclination": "inclo", "raan": "nodeo",
            "argument_of_perigee": "argpo", "mean_anomaly": "mo", "bstar": "bstar", "mean_motion_dot": "ndot",
            "mean_motion_ddot": "nddot", "jd_epoch": "jdsatepoch", "jd_epoch_fraction": "jdsatepochF"}


def elements(es):
    return tuple(getattr(es, name) for name in ELEMENTS)


# ---------------------------------------------------------------- reading


@pytest.mark.parametrize("kind", RENDERINGS)
def test_every_format_gives_the_same_element_set(kind, tmp_path):
    text = RENDERINGS[kind](ISS)
    reference = read_omm(csv_text(ISS))[0]
    path = tmp_path / "iss.omm.gz"
    path.write_bytes(gzip.compress(text.encode()))
    crlf = text.replace("\n", "\r\n")
    for source in (text, crlf, ("\ufeff" + text).encode(), gzip.compress(text.encode()), path, str(path)):
        (es,) = read_omm(source)
        assert (es.satnum, es.name, es.designator, es.line1, es.line2) == (
            25544, "ISS (ZARYA)", "1998-067A", None, None)
        assert es.epoch == np.datetime64("2018-07-03T19:25:57.304128", "ns")
        assert elements(es) == elements(reference)


def test_elements_are_those_of_the_two_line_set():
    (es,) = read_omm(kvn(ISS))
    tle = Satrec.twoline2rv(*ISS_TLE.splitlines()[1:])
    for ours, theirs in list(ELEMENTS.items())[:-1]:
        assert getattr(es, ours) == getattr(tle, theirs), ours
    # The two-line epoch is days to 1e-8 (0.864 ms) in a double; ours is the exact count.
    assert abs(es.jd_epoch_fraction - tle.jdsatepochF) * 86400.0 < 1e-6
    record = es.satrec
    assert (record.satnum, record.intldesg) == (25544, tle.intldesg)
    assert [getattr(record, theirs) for theirs in ELEMENTS.values()] == list(elements(es))


def test_messages_records_and_the_forms_of_an_epoch():
    wide = {**ISS, "NORAD_CAT_ID": "123456789", "EPOCH": "2018-184T19:25:57.304128Z", "OBJECT_ID": ""}
    first, second = read_omm(kvn(ISS, wide))
    assert (first.satnum, second.satnum) == (25544, 123456789)
    assert second.epoch == first.epoch and second.designator is None
    # sgp4's record holds at most five characters of catalogue number.
    assert second.satrec.satnum == 0 and elements(second) == elements(first)
    for kind in ("xml", "json", "json-strings", "csv"):
        assert [s.satnum for s in read_omm(RENDERINGS[kind](ISS, wide, ISS))] == [25544, 123456789, 25544]


@pytest.mark.parametrize("text", ["[]", ",".join(ISS) + "\n"], ids=["json", "csv-header"])
def test_no_records_give_no_sets(text):
    assert read_omm(text) == ()


def test_the_catalogue_agrees_with_sgp4s_reader():
    ours = read_omm(CATALOGUE)
    with gzip.open(CATALOGUE, "rt") as f:
        reference = []
        for fields in sgp4_omm.parse_csv(f):
            sat = Satrec()
            sgp4_omm.initialize(sat, fields)
            reference.append(sat)
    assert len(ours) == len(reference) == 26834
    assert [s.satnum for s in ours] == [s.satnum for s in reference]
    for name in ("eccentricity", "inclination", "raan", "argument_of_perigee", "mean_anomaly", "bstar",
                 "mean_motion_dot", "mean_motion_ddot", "jd_epoch"):
        assert [getattr(s, name) for s in ours] == [getattr(s, ELEMENTS[name]) for s in reference], name
    # Ours divides by 1440 / 2 pi as the line reader does, sgp4's reader otherwise: 1 ulp at most.
    assert np.allclose([s.mean_motion for s in ours], [s.no_kozai for s in reference], rtol=2.3e-16, atol=0)
    # sgp4's reader takes the epoch through one float of days (~0.5 us); states agree to that.
    jd, fr = np.full(3, 2460615.5), np.array([0.0, 0.25, 0.5])
    e1, r1, v1 = SatrecArray([s.satrec for s in ours]).sgp4(jd, fr)
    e2, r2, v2 = SatrecArray(reference).sgp4(jd, fr)
    assert np.array_equal(e1, e2) and (e1 == 0).mean() > 0.99
    fine = e1 == 0
    assert np.abs(r1 - r2)[fine].max() < 1e-5 and np.abs(v1 - v2)[fine].max() < 1e-8  # km, km/s


def test_states_are_bit_identical_across_formats_and_match_the_two_line_set():
    renderings = {kind: render(ISS) for kind, render in RENDERINGS.items()}
    day = np.datetime64("2018-07-04T00:00", "ns") + np.arange(0, 86400, 600) * np.timedelta64(1, "s")
    states = [propagate(read_omm(text)[0], day) for text in renderings.values()]
    tle = propagate(read_tles(ISS_TLE)[0], day)
    r, v = np.stack([s.r for s in states]), np.stack([s.v for s in states])
    assert np.isfinite(r).all() and np.array_equal(r, np.broadcast_to(r[0], r.shape))
    assert np.array_equal(v, np.broadcast_to(v[0], v.shape))
    # A microsecond of motion at 7.7 km/s is 8 mm.
    assert np.abs(r[0] - tle.r).max() < 0.01
    assert np.abs(v[0] - tle.v).max() < 1e-4


# ---------------------------------------------------------------- errors


def _with(**changes):
    return {k: v for k, v in {**ISS, **changes}.items() if v is not None}


@pytest.mark.parametrize(
    "text, message",
    [
        (kvn(_with(MEAN_MOTION=None)), "KVN message 1 (line 1): missing MEAN_MOTION"),
        (kvn(ISS, _with(MEAN_MOTION="15.5x")), "KVN line {MEAN_MOTION@2}: MEAN_MOTION '15.5x' is not a number"),
        (kvn(ISS, theory=None), "KVN message 1 (line 1): missing MEAN_ELEMENT_THEORY"),
        (kvn(ISS).replace("[deg]", "[rad]", 1), "KVN line {INCLINATION}: INCLINATION in [rad]; expected [deg]"),
        (kvn(ISS).replace("BSTAR", "BSTAR = 1\nBSTAR", 1), "KVN line {BSTAR@2}: BSTAR given twice"),
        (kvn(ISS) + "INCLINATION\n", f"KVN line {len(kvn(ISS).splitlines()) + 1}: expected 'KEYWORD = value'"),
        (xml(ISS, theory="SGP4-XP"), "XML line {MEAN_ELEMENT_THEORY}: MEAN_ELEMENT_THEORY 'SGP4-XP' is not SGP4's"),
        (xml(_with(RA_OF_ASC_NODE="-0.5")), "XML line {RA_OF_ASC_NODE}: RA_OF_ASC_NODE -0.5 is outside [0, 360] degrees"),
        (xml(ISS)[:-20], "XML line"),
        (json_numbers(ISS, _with(INCLINATION="180.5")), "JSON record 2: INCLINATION 180.5 is outside [0, 180]"),
        (json_strings(_with(MEAN_MOTION="0")), "JSON record 1: MEAN_MOTION 0.0 must be positive"),
        (json_strings(_with(EPOCH="2018-07-03 19:25")), "JSON record 1: EPOCH '2018-07-03 19:25' is not an epoch"),
        (json_strings(_with(BSTAR="nan")), "JSON record 1: BSTAR 'nan' is not a finite number"),
        (json_strings(_with(TIME_SYSTEM="TAI")), "TIME_SYSTEM 'TAI' is not SGP4's; expected 'UTC'"),
        ("[1, 2]", "JSON record 1: expected an object"),
        (json.dumps([{**json.loads(json_numbers(ISS))[0], "NORAD_CAT_ID": 25544.5}]),
         "JSON record 1: NORAD_CAT_ID 25544.5 is not a catalogue number"),
        (csv_text(ISS, _with(ECCENTRICITY="1.0")), "CSV line 3: ECCENTRICITY 1.0 is outside [0, 1)"),
        (csv_text(ISS, ISS, _with(EPHEMERIS_TYPE="4")), "CSV line 4: EPHEMERIS_TYPE '4' is not SGP4's"),
        (csv_text(_with(NORAD_CAT_ID="1234567890")), "CSV line 2: NORAD_CAT_ID '1234567890' is not a catalogue"),
        (csv_text(_with(MEAN_ANOMALY="")), "CSV line 2: missing MEAN_ANOMALY"),
        (csv_text(ISS) + "1,2\n", "CSV line 3: 2 fields, the header has 17"),
        (csv_text(ISS, quoted=True) + '"1","2"\n', "CSV line 3: 2 fields, the header has 17"),
        (ISS_TLE, "two-line element sets are read by read_tles"),
        ("\n\n", "no OMM in the text"),
    ],
)
def test_errors_name_the_record_and_the_field(text, message):
    def line(match):
        keyword, _, nth = match.group(1).partition("@")
        lines = [i for i, t in enumerate(text.splitlines(), 1) if t.startswith((keyword + " ", f"<{keyword}"))]
        return str(lines[int(nth or 1) - 1])

    with pytest.raises(ValueError, match=re.escape(re.sub(r"\{(\w+(?:@\d)?)\}", line, message))):
        read_omm(text)


def test_element_sets_pickle_to_the_same_records():
    import pickle

    from tavrolin.sources.tle import _sgp4, read_tles
    from tavrolin.time.time import Time

    sets = list(read_omm(CATALOGUE)[:200]) + list(read_tles(EXAMPLES / "iss.tle"))
    copies = pickle.loads(pickle.dumps(sets))
    for s, c in zip(sets, copies):
        assert (c.name, c.line1, c.line2, c.satnum, c.epoch, c.designator) == (
            s.name, s.line1, s.line2, s.satnum, s.epoch, s.designator)
        assert (c.satrec.intldesg, c.satrec.elnum, c.satrec.revnum) == (s.satrec.intldesg, s.satrec.elnum,
                                                                        s.satrec.revnum)
    time = Time(np.datetime64("2024-11-01T00:00", "ns") + np.arange(30) * np.timedelta64(47, "m"))
    for a, b in zip(_sgp4(sets, *time.jd_utc), _sgp4(copies, *time.jd_utc)):
        assert np.array_equal(a, b, equal_nan=True)
