// Geodetic conversion of a StateVector: `geo`.
#pragma once

namespace tavrolin::state {

// Installs `StateVector.geo` with the default ellipsoid captured at import.
int install_geo();

}  // namespace tavrolin::state
