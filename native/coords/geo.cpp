// class Geo(State):
//     def __new__(cls, time: Time, *args, **kwargs):
//         self.time = time; self.frame = ITRF
//         if len(args) > 1: raise ValueError(...)
//         if args:                                       # view the caller's records in place
//             check ndarray and dtype == GeodeticState_dtype
//             assert args[0].shape[0] == time.size
//             self._geostate = args[0]
//         elif kwargs:                                   # fill a new record array
//             geostate = numpy.zeros(shape=time.size, dtype=GeodeticState_dtype)
//             geostate["lon"] = kwargs.pop("lon"); geostate["lat"] = kwargs.pop("lat")
//             for key in ("alt", "lon_dot", "lat_dot", "alt_dot"):
//                 geostate[key] = kwargs.pop(key, numpy.full(time.size, numpy.nan))
//             self._geostate = geostate
//         else: raise NotImplementedError
//     lon, lat, alt, lon_dot, lat_dot, alt_dot = fields of numpy.asarray(self._geostate)
//     sv: raises NotImplementedError
#include "geo.hpp"

#include <cstddef>

#include "../common/messages.hpp"
#include "../common/ref.hpp"
#include "../common/static_type.hpp"
#include "../datamodel/records.hpp"
#include "array_view.hpp"
#include "assertions.hpp"
#include "interned.hpp"
#include "numpy_api.hpp"
#include "pickling.hpp"
#include "process_values.hpp"

namespace tavrolin::state {

namespace {

GeoObject* as_geo(PyObject* self) {
    return reinterpret_cast<GeoObject*>(self);
}

int raise_not_records(PyObject* arg) {
    Ref expected = module_global(g_names.GeodeticState_dtype);
    if (!expected) {
        return -1;
    }
    Ref dtype = Ref::steal(PyObject_GetAttr(arg, g_names.dtype));
    if (!dtype) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        dtype = Ref::borrow(Py_None);
    }
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(arg)));
    if (!type_name) {
        return -1;
    }
    PyErr_Format(PyExc_TypeError,
                 "The positional argument after 'time' must be a numpy.ndarray with dtype %R; got "
                 "%U with dtype %R instead.",
                 expected.get(), type_name.get(), dtype.get());
    return -1;
}

int is_geodetic_state_array(PyObject* arg) {
    if (!PyArray_Check(arg)) {
        return 0;
    }
    // An exact ndarray's `dtype` attribute is its descriptor (the type is immutable, so nothing
    // can stand in for the attribute); a subclass may define its own.
    Ref dtype = PyArray_CheckExact(arg) ? Ref::borrow(reinterpret_cast<PyObject*>(
                                              PyArray_DESCR(reinterpret_cast<PyArrayObject*>(arg))))
                                        : Ref::steal(PyObject_GetAttr(arg, g_names.dtype));
    Ref expected = dtype ? module_global(g_names.GeodeticState_dtype) : Ref();
    if (!expected) {
        return -1;
    }
    Ref equal = Ref::steal(PyObject_RichCompare(dtype.get(), expected.get(), Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

// `arg.shape[0]`; for an exact ndarray of one or more dimensions, without building the tuple.
Ref first_extent(PyObject* arg) {
    if (PyArray_CheckExact(arg) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arg)) > 0) {
        return Ref::steal(
            PyLong_FromSsize_t(PyArray_DIM(reinterpret_cast<PyArrayObject*>(arg), 0)));
    }
    Ref shape = Ref::steal(PyObject_GetAttr(arg, g_names.shape));
    return shape ? Ref::steal(PySequence_GetItem(shape.get(), 0)) : Ref();
}

int record_count_matches(PyObject* arg, PyObject* time) {
    Ref first = first_extent(arg);
    Ref size = first ? Ref::steal(PyObject_GetAttr(time, g_names.size)) : Ref();
    if (!size) {
        return -1;
    }
    Ref equal = Ref::steal(PyObject_RichCompare(first.get(), size.get(), Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

int view_record_array(GeoObject* self, PyObject* arg, PyObject* time) {
    const int accepted = is_geodetic_state_array(arg);
    if (accepted <= 0) {
        return accepted < 0 ? -1 : raise_not_records(arg);
    }
    // A zero-dimensional array has no first extent to compare. Any other dimension count is
    // left to the buffer check, which comes after the count assertion.
    if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arg)) == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "Buffer has wrong number of dimensions (expected 1, got 0)");
        return -1;
    }
    if (assertions_enabled()) {
        const int matches = record_count_matches(arg, time);
        if (matches <= 0) {
            if (matches == 0) {
                PyErr_SetNone(PyExc_AssertionError);
            }
            return -1;
        }
    }
    Ref slot;
    if (view_geodetic_records(arg, slot) < 0) {
        return -1;
    }
    self->geostate = slot.release();
    return 0;
}

// `dict.pop(key)`, or `fallback` (a new reference, may be null) when the key is absent.
Ref pop(PyObject* dict, PyObject* key, Ref fallback) {
    PyObject* value = PyDict_GetItemWithError(dict, key);  // borrowed
    if (value == nullptr) {
        if (!PyErr_Occurred() && !fallback) {
            PyErr_SetObject(PyExc_KeyError, key);
        }
        return PyErr_Occurred() ? Ref() : std::move(fallback);
    }
    Ref popped = Ref::borrow(value);
    if (PyDict_DelItem(dict, key) < 0) {
        return {};
    }
    return popped;
}

int fill_from_keywords(GeoObject* self, PyObject* kwargs, PyObject* time) {
    Ref numpy = module_global(g_names.numpy);
    Ref dtype = numpy ? module_global(g_names.GeodeticState_dtype) : Ref();
    Ref size = dtype ? Ref::steal(PyObject_GetAttr(time, g_names.size)) : Ref();
    Ref zeros = size ? Ref::steal(PyObject_GetAttr(numpy.get(), g_names.zeros)) : Ref();
    Ref keywords = zeros ? Ref::steal(Py_BuildValue("{O:O,O:O}", g_names.shape, size.get(),
                                                    g_names.dtype, dtype.get()))
                         : Ref();
    Ref empty = keywords ? Ref::steal(PyTuple_New(0)) : Ref();
    Ref geostate =
        empty ? Ref::steal(PyObject_Call(zeros.get(), empty.get(), keywords.get())) : Ref();
    if (!geostate) {
        return -1;
    }
    for (PyObject* key : {g_names.lon, g_names.lat}) {
        Ref value = pop(kwargs, key, Ref());
        if (!value || PyObject_SetItem(geostate.get(), key, value.get()) < 0) {
            return -1;
        }
    }
    for (PyObject* key : {g_names.alt, g_names.lon_dot, g_names.lat_dot, g_names.alt_dot}) {
        // The default is built before the lookup, whether or not the key is given.
        Ref n = Ref::steal(PyObject_GetAttr(time, g_names.size));
        Ref full = n ? Ref::steal(PyObject_GetAttr(numpy.get(), g_names.full)) : Ref();
        Ref nan = full ? Ref::steal(PyObject_GetAttr(numpy.get(), g_names.nan)) : Ref();
        PyObject* full_args[] = {n.get(), nan.get()};
        Ref fallback =
            nan ? Ref::steal(PyObject_Vectorcall(full.get(), full_args, 2, nullptr)) : Ref();
        if (!fallback) {
            return -1;
        }
        Ref value = pop(kwargs, key, std::move(fallback));
        if (!value || PyObject_SetItem(geostate.get(), key, value.get()) < 0) {
            return -1;
        }
    }
    Ref slot;
    if (view_geodetic_records(geostate.get(), slot) < 0) {
        return -1;
    }
    self->geostate = slot.release();
    return 0;
}

// Binds `time` from (time, *args, **kwargs). The other positional arguments are left in `args`
// from index `*first_extra` on; the keywords are copied only where the keyword path needs them.
int bind_time(PyObject* args, PyObject* kwargs, Ref& time, Py_ssize_t& first_extra) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Ref keyword_time;
    if (kwargs != nullptr) {
        keyword_time = Ref::borrow(PyDict_GetItemWithError(kwargs, g_names.time));
        if (!keyword_time && PyErr_Occurred()) {
            return -1;
        }
    }
    if (nargs > 0 && keyword_time) {
        PyErr_SetString(PyExc_TypeError, "Geo() got multiple values for argument 'time'");
        return -1;
    }
    if (nargs == 0 && !keyword_time) {
        PyErr_SetString(PyExc_TypeError, "Geo() missing required argument 'time' (pos 1)");
        return -1;
    }
    if (nargs > 0) {
        time = Ref::borrow(PyTuple_GET_ITEM(args, 0));
        first_extra = 1;
    } else {
        time = std::move(keyword_time);
        first_extra = 0;
    }
    return 0;
}

// The keywords other than `time`, in a fresh dict the keyword path may pop from.
Ref keyword_fields(PyObject* kwargs) {
    Ref copy = Ref::steal(PyDict_Copy(kwargs));
    if (!copy) {
        return {};
    }
    const int present = PyDict_Contains(copy.get(), g_names.time);
    if (present < 0 || (present && PyDict_DelItem(copy.get(), g_names.time) < 0)) {
        return {};
    }
    return copy;
}

PyObject* geo_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    Ref self = Ref::steal(new_state(type));
    if (!self) {
        return nullptr;
    }
    Ref time;
    Py_ssize_t first_extra = 0;
    if (bind_time(args, kwargs, time, first_extra) < 0) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(time.get(), reinterpret_cast<PyTypeObject*>(g_values.Time))) {
        raise_argument_type("time", g_values.Time, time.get());
        return nullptr;
    }
    GeoObject* geo = as_geo(self.get());
    set_field(geo->base.time, time.new_ref());
    PyObject* frame = PyObject_GetAttr(g_values.frames_module, g_names.ITRF);
    if (frame == nullptr) {
        return nullptr;
    }
    set_field(geo->base.frame, frame);
    const Py_ssize_t extra = PyTuple_GET_SIZE(args) - first_extra;
    if (extra > 1) {
        Ref name = Ref::steal(PyType_GetName(Py_TYPE(self.get())));
        if (name) {
            PyErr_Format(PyExc_ValueError,
                         "%U expects at most one positional argument after 'time', but %zd were "
                         "given.",
                         name.get(), extra);
        }
        return nullptr;
    }
    if (extra == 1) {
        if (view_record_array(geo, PyTuple_GET_ITEM(args, first_extra), time.get()) < 0) {
            return nullptr;
        }
        return self.release();
    }
    Ref fields = kwargs != nullptr ? keyword_fields(kwargs) : Ref::steal(PyDict_New());
    if (!fields) {
        return nullptr;
    }
    if (PyDict_GET_SIZE(fields.get()) > 0) {
        if (fill_from_keywords(geo, fields.get(), time.get()) < 0) {
            return nullptr;
        }
        return self.release();
    }
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

void geo_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_geo(self)->geostate);
    state_dealloc_base(self);
}

// The collector sees the records' view, and through it the record array, besides frame and
// time.
int geo_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_geo(self)->geostate);
    return state_traverse(self, visit, arg);
}

int geo_clear(PyObject* self) {
    Py_CLEAR(as_geo(self)->geostate);
    return state_clear(self);
}

// Field `name` of numpy.asarray(self._geostate), which lies at `offset` in each record.
PyObject* field(PyObject* self, PyObject* name, Py_ssize_t offset) {
    return slot_field(as_geo(self)->geostate, name, offset);
}

using records::GeodeticState;

PyObject* get_lon(PyObject* self, void*) {
    return field(self, g_names.lon, offsetof(GeodeticState, lon));
}
PyObject* get_lat(PyObject* self, void*) {
    return field(self, g_names.lat, offsetof(GeodeticState, lat));
}
PyObject* get_alt(PyObject* self, void*) {
    return field(self, g_names.alt, offsetof(GeodeticState, alt));
}
PyObject* get_lon_dot(PyObject* self, void*) {
    return field(self, g_names.lon_dot, offsetof(GeodeticState, lon_dot));
}
PyObject* get_lat_dot(PyObject* self, void*) {
    return field(self, g_names.lat_dot, offsetof(GeodeticState, lat_dot));
}
PyObject* get_alt_dot(PyObject* self, void*) {
    return field(self, g_names.alt_dot, offsetof(GeodeticState, alt_dot));
}

PyObject* get_sv(PyObject*, void*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyGetSetDef g_getset[] = {
    {"lon", get_lon, nullptr, "Geo.lon: ndarray[double]", nullptr},
    {"lat", get_lat, nullptr, "Geo.lat: ndarray[double]", nullptr},
    {"alt", get_alt, nullptr, "Geo.alt: ndarray[double]", nullptr},
    {"lon_dot", get_lon_dot, nullptr, "Geo.lon_dot: ndarray[double]", nullptr},
    {"lat_dot", get_lat_dot, nullptr, "Geo.lat_dot: ndarray[double]", nullptr},
    {"alt_dot", get_alt_dot, nullptr, "Geo.alt_dot: ndarray[double]", nullptr},
    {"sv", get_sv, nullptr, "Geo.sv: StateVector", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"__reduce__", refuse_reduce, METH_NOARGS, nullptr},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_setstate)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject Geo_Type = static_type("tavrolin.coords.state.Geo", sizeof(GeoObject));

int ready_geo_type() {
    Geo_Type.tp_base = &State_Type;
    Geo_Type.tp_dealloc = geo_dealloc;
    Geo_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    Geo_Type.tp_traverse = geo_traverse;
    Geo_Type.tp_clear = geo_clear;
    Geo_Type.tp_methods = g_methods;
    Geo_Type.tp_getset = g_getset;
    Geo_Type.tp_new = geo_tp_new;
    return PyType_Ready(&Geo_Type);
}

}  // namespace tavrolin::state
