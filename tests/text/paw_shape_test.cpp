/*
 * Checks the precomputed paw ellipse table, the point-in-paw test on named points, and that the
 * row spans paw_ellipse_row gives for each ellipse agree with paw_ellipse_contains at the same y.
 */
#include "text/paw_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace pimlet {
namespace {

TEST(PawShape, TableValues) {
    const auto& paw = paw_ellipses();
    // a and b hold the inverse squares of the semi-axes, 0.25 and 0.21 for the pad. cos and sin
    // hold each ellipse's rotation: the pad is unrotated, and the outer toes are turned by minus
    // and plus 28 degrees.
    EXPECT_DOUBLE_EQ(paw[0].a, 1.0 / (0.25 * 0.25));
    EXPECT_DOUBLE_EQ(paw[0].b, 1.0 / (0.21 * 0.21));
    EXPECT_EQ(paw[0].cos, 1.0);
    EXPECT_EQ(paw[0].sin, 0.0);
    EXPECT_DOUBLE_EQ(paw[1].cos, std::cos(-28.0 * std::numbers::pi / 180.0));
    EXPECT_DOUBLE_EQ(paw[4].sin, std::sin(28.0 * std::numbers::pi / 180.0));
    EXPECT_DOUBLE_EQ(paw[2].sin, -paw[3].sin);
}

TEST(PawShape, InsideAndOutsidePoints) {
    struct Case {
        double x;
        double y;
        bool inside;
    };
    // Points lie in the unit square. The pad centre y of 0.68 plus its 0.21 vertical semi-axis is
    // the last point inside; 0.001 further down falls outside.
    const Case cases[] = {
        {0.5, 0.68, true},   // pad centre
        {0.17, 0.43, true},  // toe centres
        {0.37, 0.21, true},         {0.63, 0.21, true}, {0.83, 0.43, true},
        {0.5, 0.68 + 0.21, true},                                            // the pad's lower edge
        {0.5, 0.68 + 0.211, false}, {0.5, 0.3, false},                       // between the inner toes
        {0.0, 0.0, false},          {1.0, 1.0, false},  {0.27, 0.3, false},  // between the left toes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(paw_contains(c.x, c.y), c.inside);
    }
}

// The row spans the icon drawing uses agree with the inside test.
TEST(PawShape, RowSpansAgreeWithTheInsideTest) {
    for (const PawEllipse& ellipse : paw_ellipses()) {
        // Rows are sampled every 0.0125 in y. A row without a span must contain no inside point at
        // 0.01 steps in x. A row with a span must contain its midpoint and exclude points 1e-6
        // beyond either end, which shows the span is tight.
        for (double y = 0.0; y <= 1.0; y += 0.0125) {
            const auto span = paw_ellipse_row(ellipse, y);
            if (!span) {
                for (double x = 0.0; x <= 1.0; x += 0.01) EXPECT_FALSE(paw_ellipse_contains(ellipse, x, y));
                continue;
            }
            const auto [left, right] = *span;
            EXPECT_LE(left, right);
            EXPECT_TRUE(paw_ellipse_contains(ellipse, (left + right) / 2, y));
            EXPECT_FALSE(paw_ellipse_contains(ellipse, left - 1e-6, y));
            EXPECT_FALSE(paw_ellipse_contains(ellipse, right + 1e-6, y));
        }
    }
}

}  // namespace
}  // namespace pimlet
