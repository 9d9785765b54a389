// Native record types shared by the package's native code.
//
// Each type has exactly the memory layout of its dtype, so an element of a NumPy array of that
// dtype is read and written in place as the native record. The layouts are checked here
// against the dtype tables that the record-types module builds its dtypes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "record_layouts.hpp"

namespace tavrolin::records {

struct SurfCoord {
    double lat;
    double lon;
};

struct LLA {
    double lat;
    double lon;
    double alt;
};

struct __attribute__((packed)) GeodeticState {
    double lat;
    double lon;
    double alt;
    double lat_dot;
    double lon_dot;
    double alt_dot;
};

struct ENU_Frame {
    double u_east[3];
    double u_north[3];
    double u_up[3];
};

struct AER {
    double azimuth;
    double elevation;
    double range;
};

// Calendar date and time of day; unpadded, so `second` sits at offset 6.
struct __attribute__((packed)) DTF {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    double second;
};

#define TAVROLIN_CHECK_FIELD(record, table, index, member) \
    static_assert(offsetof(record, member) == table[index].offset, #record "." #member)

static_assert(std::is_standard_layout_v<SurfCoord> && sizeof(SurfCoord) == 16);
TAVROLIN_CHECK_FIELD(SurfCoord, kSurfCoordFields, 0, lat);
TAVROLIN_CHECK_FIELD(SurfCoord, kSurfCoordFields, 1, lon);

static_assert(std::is_standard_layout_v<LLA> && sizeof(LLA) == 24);
TAVROLIN_CHECK_FIELD(LLA, kLLAFields, 0, lat);
TAVROLIN_CHECK_FIELD(LLA, kLLAFields, 1, lon);
TAVROLIN_CHECK_FIELD(LLA, kLLAFields, 2, alt);

static_assert(std::is_standard_layout_v<GeodeticState> && sizeof(GeodeticState) == 48);
TAVROLIN_CHECK_FIELD(GeodeticState, kGeodeticStateFields, 0, lat);
TAVROLIN_CHECK_FIELD(GeodeticState, kGeodeticStateFields, 1, lon);
TAVROLIN_CHECK_FIELD(GeodeticState, kGeodeticStateFields, 2, alt);
TAVROLIN_CHECK_FIELD(GeodeticState, kGeodeticStateFields, 3, lat_dot);
TAVROLIN_CHECK_FIELD(GeodeticState, kGeodeticStateFields, 4, lon_dot);
TAVROLIN_CHECK_FIELD(GeodeticState, kGeodeticStateFields, 5, alt_dot);

static_assert(std::is_standard_layout_v<ENU_Frame> && sizeof(ENU_Frame) == 72);
TAVROLIN_CHECK_FIELD(ENU_Frame, kENUFields, 0, u_east);
TAVROLIN_CHECK_FIELD(ENU_Frame, kENUFields, 1, u_north);
TAVROLIN_CHECK_FIELD(ENU_Frame, kENUFields, 2, u_up);

static_assert(std::is_standard_layout_v<AER> && sizeof(AER) == 24);
TAVROLIN_CHECK_FIELD(AER, kAERFields, 0, azimuth);
TAVROLIN_CHECK_FIELD(AER, kAERFields, 1, elevation);
TAVROLIN_CHECK_FIELD(AER, kAERFields, 2, range);

static_assert(std::is_standard_layout_v<DTF> && sizeof(DTF) == 14);
TAVROLIN_CHECK_FIELD(DTF, kDTFFields, 0, year);
TAVROLIN_CHECK_FIELD(DTF, kDTFFields, 1, month);
TAVROLIN_CHECK_FIELD(DTF, kDTFFields, 2, day);
TAVROLIN_CHECK_FIELD(DTF, kDTFFields, 3, hour);
TAVROLIN_CHECK_FIELD(DTF, kDTFFields, 4, minute);
TAVROLIN_CHECK_FIELD(DTF, kDTFFields, 5, second);

#undef TAVROLIN_CHECK_FIELD

}  // namespace tavrolin::records
