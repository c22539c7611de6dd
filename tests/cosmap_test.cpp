#include "cosmap.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<int> curve(int degscale, int hgtscale)
{
    std::vector<int> weights;
    for (int deg = 0; deg < degscale; ++deg)
        weights.push_back(static_cast<int>(calc_cos(degscale, hgtscale, deg)));
    return weights;
}

std::vector<int> numbers(const std::string &text)
{
    std::istringstream in(text);
    std::vector<int> out;
    for (int n; in >> n;)
        out.push_back(n);
    return out;
}

TEST(CalcCos, TheScalesOfTheProgramsAtHeight16)
{
    struct Case {
        int degscale;
        const char *weights;
    };
    const Case cases[] = {
        {2, "0 8"},
        {4, "0 2 8 14"},
        {8, "0 0 2 4 8 12 14 16"},
        {10, "0 0 1 3 5 8 11 13 15 16"},
        {16, "0 0 0 1 2 3 4 6 8 10 12 13 14 15 16 16"},
        {36, "0 0 0 0 0 0 1 1 1 2 2 3 3 4 5 5 6 7 8 9 10 11 11 12 13 13 14 14 15 15 15 16 16 16 16 16"},
        {5, "0 1 8 11 15"}, // an odd scale: step 2 is the middle, though below the true one
        {1, "0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(curve(c.degscale, 16), numbers(c.weights)) << "scale " << c.degscale;
}

TEST(CalcCos, SingleSteps)
{
    struct Case {
        int degscale, hgtscale, deg;
        unsigned int weight;
    };
    const Case cases[] = {
        {36, 16, 12, 3},                    // the one-third steps fall just short of a whole number
        {36, 16, 24, 13},                   // and mirror to one above it
        {6, 16, 2, 3},                      // the one-third step of the scale 6
        {3, 16, 2, 13},                     // and the mirrored one of the scale 3
        {2, 15, 1, 7},                      // an odd height halves rounding down
        {1, 16, 1, 16},                     // deg == degscale mirrors step 0
        {7, 16, 7, 16},                     // likewise for an odd scale
        {36, 16, 36, 16},                   // and for the largest one the programs use
        {10, 100, 10, 100},                 // at another height
        {39, 16, 13, 4},                    // 13 * pi rounded to a double before the division: a wider product gives 3
        {39, 16, 26, 12},                   // and its mirror
        {0, 16, 0, 0},                      // no scale: the angle would be divided by zero, so nothing weighs
        {0, 16, 1, 0},      {-4, 16, 3, 0}, // nor for a negative scale
        {-4, 16, -2, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(calc_cos(c.degscale, c.hgtscale, c.deg), c.weight)
            << "calc_cos(" << c.degscale << ", " << c.hgtscale << ", " << c.deg << ")";
}

TEST(CalcCos, TheMiddleOfAnEvenScaleIsExactlyHalf)
{
    for (int degscale = 2; degscale <= 200; degscale += 2)
        EXPECT_EQ(calc_cos(degscale, 16, degscale / 2), 8u) << "scale " << degscale;
}

TEST(CalcCos, MirroredStepsAddUpToTheHeight)
{
    for (int degscale = 1; degscale <= 200; ++degscale) {
        const int reflex = degscale / 2;
        for (int deg = 1; deg < degscale; ++deg) {
            if (deg == reflex || degscale - deg == reflex)
                continue;
            EXPECT_EQ(calc_cos(degscale, 16, deg) + calc_cos(degscale, 16, degscale - deg), 16u)
                << "scale " << degscale << " step " << deg;
        }
    }
}

TEST(CalcCos, HeightZeroWeighsNothing)
{
    for (const int degscale : {1, 2, 5, 36})
        EXPECT_EQ(curve(degscale, 0), std::vector<int>(degscale, 0)) << "scale " << degscale;
}

} // namespace
