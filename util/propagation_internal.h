// Inside the propagation predictor, for its tests.
#pragma once

namespace propagation {

// MINIMUF 3.5 MUF of one control point (radians, longitude west-positive) of a path
// of angle dPath whose control-point spacing is k.
double ControlPointMuf(double flux, double month, double day, double hour, double lat, double lon, double dPath,
                       double k);

// The model's hemisphere-season factor at a control point's latitude (radians):
// 1.2 within 30 degrees of the equator, 1.0 to 45 degrees, 0.8 beyond.
double LatitudeFactor(double lat);

// Hours the sun spends within 105 degrees of the zenith at latitude lat (radians) on
// that day. Where it never crosses that line the model reads |1 - u^2| for 1 - u^2,
// which gives 0..6 hours in polar night and 18..24 hours in polar day, not 0 or 24.
double IonosphericDayLength(double lat, double month, double day);

}  // namespace propagation
