/*
 * Checks that XYZ_to_sRGB fills R, G and B planes from X, Y and Z planes with exact float results,
 * keeping negative and very large components, and returns 0.
 */
#include "imgcore/color.h"

#include <gtest/gtest.h>

TEST(color_test, XYZ_to_sRGB_applies_the_matrix_in_double_precision)
{
    const struct {
        const char *why;
        float x, y, z, r, g, b;
    } cases[] = {
        {"equal tristimulus values", 1, 1, 1, 1.2047843f, 0.9483008f, 0.9088427f},
        {"Y only, negative R and B kept", 0, 100, 0, -153.71385f, 187.60108f, -20.40259f},
        {"X only, beyond the 16-bit range kept", 50000, 0, 0, (float)(3.2404542 * 50000),
         (float)(-0.969266 * 50000), (float)(0.0556434 * 50000)},
    };
    float X[3], Y[3], Z[3], R[3], G[3], B[3];
    for (int i = 0; i < 3; i++) {
        X[i] = cases[i].x;
        Y[i] = cases[i].y;
        Z[i] = cases[i].z;
    }
    // The three cases lie side by side as one row of three pixels.
    long naxes[2] = {3, 1};
    EXPECT_EQ(XYZ_to_sRGB(R, G, B, X, Y, Z, naxes), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(R[i], cases[i].r) << cases[i].why;
        EXPECT_EQ(G[i], cases[i].g) << cases[i].why;
        EXPECT_EQ(B[i], cases[i].b) << cases[i].why;
    }
    // An independent check of R[2]: 3.2404542 times 50000 is about 162022.71, so a slip in the
    // case table would show here.
    EXPECT_NEAR(R[2], 162022.71f, 0.01f);
}
