#pragma once

// The paw mark of the tray icon: the union of five ellipses in unit coordinates of the icon square
// (x to the right, y downwards, both 0 to 1).

#include <array>
#include <optional>
#include <utility>

namespace pimlet {

struct PawEllipse {
    double centre_x = 0;
    double centre_y = 0;
    double a = 0;    // 1 / r^2, r the semi-axis along the ellipse's angle
    double b = 0;    // 1 / s^2, s the semi-axis across it
    double cos = 1;  // of the angle
    double sin = 0;
};

// Pad, outer left toe, inner left toe, inner right toe, outer right toe. Built during static
// initialisation and never changed.
const std::array<PawEllipse, 5>& paw_ellipses() noexcept;

// a*X^2 + b*Y^2 <= 1 with (X, Y) the point turned into the ellipse's own axes.
bool paw_ellipse_contains(const PawEllipse& ellipse, double x, double y) noexcept;

// The part [left, right] of the row at height y that lies inside the ellipse, or nothing when the row
// misses it.
std::optional<std::pair<double, double>> paw_ellipse_row(const PawEllipse& ellipse, double y) noexcept;

// Inside any of the five ellipses.
bool paw_contains(double x, double y) noexcept;

}  // namespace pimlet
