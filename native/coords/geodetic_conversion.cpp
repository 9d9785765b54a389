// Geodetic conversion, as Python:
//
//     def geo(self, ellipsoid: "Ellipsoid" = WGS84) -> "Geo":
//         if not isinstance(ellipsoid, Ellipsoid): raise TypeError(...)
//         earth_fixed = self.itrf                  # usually reaches the frame hook
//         if not (earth_fixed is None or isinstance(earth_fixed, StateVector)): raise TypeError
//         records = ellipsoid.geodetic_state_from_state_vector(earth_fixed.r, earth_fixed.v)
//         return Geo(self.time, records)
//
// Nothing is cached on self: every call converts again.
#include "geodetic_conversion.hpp"

#include "../common/arguments.hpp"
#include "../common/messages.hpp"
#include "../common/ref.hpp"
#include "bound_function.hpp"
#include "geo.hpp"
#include "interned.hpp"
#include "process_values.hpp"
#include "state_vector.hpp"

namespace tavrolin::state {

namespace {

// Arguments arrive as a borrowed vectorcall array, and every early return leaves a Python
// exception set. The steps that yield a new reference are held in Ref, so those returns release
// them.
PyObject* geo(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"ellipsoid"};
    static const Parameters params{"geo", names, 1, 0};
    PyObject* ellipsoid = nullptr;
    if (bind_arguments(params, args, nargs, kwnames, &ellipsoid) < 0) {
        return nullptr;
    }
    // The parameter is optional, so an omitted argument leaves the pointer null. An explicit None
    // is not null and goes on to the type check, which rejects it.
    if (ellipsoid == nullptr) {
        ellipsoid = g_values.default_ellipsoid;
    }
    if (!PyObject_TypeCheck(ellipsoid, reinterpret_cast<PyTypeObject*>(g_values.Ellipsoid))) {
        raise_argument_type("ellipsoid", g_values.Ellipsoid, ellipsoid);
        return nullptr;
    }
    // Held before the lookup below, which can run Python code. The result carries this object's
    // time, not one read from the converted state.
    Ref time = Ref::borrow(as_state(self)->time);
    Ref earth_fixed = Ref::steal(PyObject_GetAttr(self, g_names.itrf));
    if (!earth_fixed) {
        return nullptr;
    }
    Ref r;
    Ref v;
    if (earth_fixed.get() == Py_None) {
        // Reading positions of None fails as it would in Python.
        r = Ref::steal(PyObject_GetAttrString(Py_None, "r"));
        // The lookup has set AttributeError and left `r` null, so this returns null with that
        // error pending.
        return r.release();
    }
    // A subclass may define its own `itrf`, so the result is checked before the accessors are
    // called on it directly.
    if (!PyObject_TypeCheck(earth_fixed.get(), &StateVector_Type)) {
        raise_cannot_convert(earth_fixed.get(), reinterpret_cast<PyObject*>(&StateVector_Type));
        return nullptr;
    }
    r = Ref::steal(state_vector_r(earth_fixed.get()));
    // `v` is read only if `r` succeeded, so one test covers both and the first error is the one
    // reported.
    v = r ? Ref::steal(state_vector_v(earth_fixed.get())) : Ref();
    if (!v) {
        return nullptr;
    }
    // The first entry is the receiver, hence a count of 3 for a method taking two arguments.
    PyObject* call[] = {ellipsoid, r.get(), v.get()};
    Ref records =
        Ref::steal(PyObject_VectorcallMethod(g_names.geodetic_state_from_state_vector, call,
                                             3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!records) {
        return nullptr;
    }
    // With one positional argument after time, Geo views these records in place, after checking
    // their dtype and, when assertions are enabled, their count.
    PyObject* geo_args[] = {time.get(), records.get()};
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(&Geo_Type), geo_args, 2, nullptr);
}

const char* const kGeoParameters[] = {"ellipsoid"};
const MethodSpec kGeoSpec{
    "geo",
    "StateVector.geo(self, Ellipsoid ellipsoid: Ellipsoid = WGS84) -> Geo",
    &StateVector_Type,
    kGeoParameters,
    1,
    geo,
};

}  // namespace

int install_geo() {
    Ref annotations =
        Ref::steal(Py_BuildValue("{s:s,s:s}", "ellipsoid", "Ellipsoid", "return", "Geo"));
    Ref defaults = Ref::steal(PyTuple_Pack(1, g_values.default_ellipsoid));
    if (!annotations || !defaults) {
        return -1;
    }
    Ref function = Ref::steal(new_bound_function(&kGeoSpec, defaults.get(), annotations.get()));
    // Writes straight into the type's dictionary, so StateVector_Type must be ready by now.
    if (!function || PyDict_SetItemString(StateVector_Type.tp_dict, "geo", function.get()) < 0) {
        return -1;
    }
    // The direct write bypasses cache invalidation. Without this, a cached miss for `geo` could
    // still send the name to the frame hook.
    PyType_Modified(&StateVector_Type);
    return 0;
}

}  // namespace tavrolin::state
