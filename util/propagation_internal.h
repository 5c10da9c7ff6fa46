// Inside the propagation predictor, for its tests.
#pragma once

namespace propagation {

// MUF of one control point (radians, longitude west-positive) of a path of angle
// dPath whose control-point spacing is k.
double ControlPointMuf(double flux, double month, double day, double hour, double lat, double lon, double dPath,
                       double k);

}  // namespace propagation
