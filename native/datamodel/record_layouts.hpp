// The field tables of the package's record dtypes.
//
// One table per dtype, in field order. The module that builds the dtypes walks these tables,
// and records.hpp checks the native record types against them at compile time, so a dtype and
// its native record cannot drift apart.
#pragma once

#include <cstddef>

namespace tavrolin::records {

enum class Scalar { float64, uint16, uint8 };

struct FieldLayout {
    const char* name;
    Scalar scalar;
    std::size_t offset;  // byte offset in the packed record
    std::size_t count;   // 1 for a scalar field, 3 for a (3,) sub-array
};

constexpr std::size_t scalar_size(Scalar s) {
    return s == Scalar::float64 ? 8 : (s == Scalar::uint16 ? 2 : 1);
}

struct RecordLayout {
    const char* dtype_name;
    const FieldLayout* fields;
    std::size_t field_count;
    std::size_t itemsize;
};

inline constexpr FieldLayout kSurfCoordFields[] = {
    {"lat", Scalar::float64, 0, 1},
    {"lon", Scalar::float64, 8, 1},
};
inline constexpr FieldLayout kLLAFields[] = {
    {"lat", Scalar::float64, 0, 1},
    {"lon", Scalar::float64, 8, 1},
    {"alt", Scalar::float64, 16, 1},
};
inline constexpr FieldLayout kGeodeticStateFields[] = {
    {"lat", Scalar::float64, 0, 1},      {"lon", Scalar::float64, 8, 1},
    {"alt", Scalar::float64, 16, 1},     {"lat_dot", Scalar::float64, 24, 1},
    {"lon_dot", Scalar::float64, 32, 1}, {"alt_dot", Scalar::float64, 40, 1},
};
inline constexpr FieldLayout kENUFields[] = {
    {"u_east", Scalar::float64, 0, 3},
    {"u_north", Scalar::float64, 24, 3},
    {"u_up", Scalar::float64, 48, 3},
};
inline constexpr FieldLayout kAERFields[] = {
    {"azimuth", Scalar::float64, 0, 1},
    {"elevation", Scalar::float64, 8, 1},
    {"range", Scalar::float64, 16, 1},
};
inline constexpr FieldLayout kDTFFields[] = {
    {"year", Scalar::uint16, 0, 1},  {"month", Scalar::uint8, 2, 1},
    {"day", Scalar::uint8, 3, 1},    {"hour", Scalar::uint8, 4, 1},
    {"minute", Scalar::uint8, 5, 1}, {"second", Scalar::float64, 6, 1},
};

template <std::size_t N>
constexpr RecordLayout layout(const char* dtype_name, const FieldLayout (&fields)[N],
                              std::size_t itemsize) {
    return {dtype_name, fields, N, itemsize};
}

// In the order the module binds them.
inline constexpr RecordLayout kRecordLayouts[] = {
    layout("SurfCoord_dtype", kSurfCoordFields, 16),
    layout("LLA_dtype", kLLAFields, 24),
    layout("GeodeticState_dtype", kGeodeticStateFields, 48),
    layout("ENU_dtype", kENUFields, 72),
    layout("AER_dtype", kAERFields, 24),
    layout("DTF_dtype", kDTFFields, 14),
};

// The dtypes are packed: each field starts where the previous one ends, and the itemsize is
// the sum of the field sizes.
constexpr bool is_packed(const RecordLayout& record) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < record.field_count; ++i) {
        if (record.fields[i].offset != offset) {
            return false;
        }
        offset += scalar_size(record.fields[i].scalar) * record.fields[i].count;
    }
    return offset == record.itemsize;
}

static_assert([] {
    for (const auto& record : kRecordLayouts) {
        if (!is_packed(record)) {
            return false;
        }
    }
    return true;
}());

}  // namespace tavrolin::records
