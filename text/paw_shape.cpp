/*
 * Builds the five ellipses of the paw mark once and answers two questions about them: whether a
 * point lies inside one or any of them, and which span of a horizontal row lies inside one. Each
 * ellipse keeps inverse squared semi-axes and the cosine and sine of its tilt, so both tests come
 * down to a few multiplications.
 */
#include "text/paw_shape.h"

#include <cmath>
#include <numbers>

namespace pimlet {

namespace {

// Along 0.25 and across 0.21 give a = 16 and b ≈ 22.68; a zero angle keeps the default cos 1 and
// sin 0, so unrotated ellipses skip the trigonometry.
PawEllipse make_ellipse(double centre_x, double centre_y, double along, double across, double degrees) {
    PawEllipse ellipse;
    ellipse.centre_x = centre_x;
    ellipse.centre_y = centre_y;
    ellipse.a = 1.0 / (along * along);
    ellipse.b = 1.0 / (across * across);
    if (degrees != 0.0) {
        const double radians = degrees * std::numbers::pi / 180.0;
        ellipse.cos = std::cos(radians);
        ellipse.sin = std::sin(radians);
    }
    return ellipse;
}

// Forces the table to be built before the entry point, like the other process-wide constants.
[[maybe_unused]] const std::array<PawEllipse, 5>& built_at_start = paw_ellipses();

}  // namespace

const std::array<PawEllipse, 5>& paw_ellipses() noexcept {
    static const std::array<PawEllipse, 5> ellipses = {
        make_ellipse(0.5, 0.68, 0.25, 0.21, 0.0),      // pad
        make_ellipse(0.17, 0.43, 0.09, 0.12, -28.0),   // outer left toe
        make_ellipse(0.37, 0.21, 0.095, 0.125, -9.0),  // inner left toe
        make_ellipse(0.63, 0.21, 0.095, 0.125, 9.0),   // inner right toe
        make_ellipse(0.83, 0.43, 0.09, 0.12, 28.0),    // outer right toe
    };
    return ellipses;
}

bool paw_ellipse_contains(const PawEllipse& e, double x, double y) noexcept {
    const double dx = x - e.centre_x;
    const double dy = y - e.centre_y;
    // Turns the offset by minus the tilt into the ellipse's own axes, so the test below is the
    // plain axis-aligned form.
    const double along = dx * e.cos + dy * e.sin;
    const double across = -dx * e.sin + dy * e.cos;
    return e.a * along * along + e.b * across * across <= 1.0;
}

std::optional<std::pair<double, double>> paw_ellipse_row(const PawEllipse& e, double y) noexcept {
    const double dy = y - e.centre_y;
    // Putting the rotated coordinates into a*X^2 + b*Y^2 = 1 at a fixed dy gives the quadratic
    // w*dx^2 + v*dx + u = 0, whose two roots are the row's edges relative to the centre.
    const double w = e.a * e.cos * e.cos + e.b * e.sin * e.sin;
    const double v = 2.0 * dy * e.cos * e.sin * (e.a - e.b);
    const double u = (e.a * e.sin * e.sin + e.b * e.cos * e.cos) * dy * dy - 1.0;
    const double d = v * v - 4.0 * w * u;
    // A negative discriminant means the row passes above or below the ellipse; for the pad at y =
    // 0.68, w = 16, v = 0, u = -1 and d = 64, giving edges 0.5 ± 0.25.
    if (d < 0.0) return std::nullopt;
    const double root = std::sqrt(d);
    return std::pair{e.centre_x + (-v - root) / (2.0 * w), e.centre_x + (-v + root) / (2.0 * w)};
}

bool paw_contains(double x, double y) noexcept {
    for (const PawEllipse& ellipse : paw_ellipses()) {
        if (paw_ellipse_contains(ellipse, x, y)) return true;
    }
    return false;
}

}  // namespace pimlet
