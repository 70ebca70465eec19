#include "metrics/round.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace monitor {
namespace {

TEST(RoundToNearestTest, FourPlaces) {
  struct Case {
    double value, want;
  } cases[] = {
      {1.23456, 1.2346},
      {-1.23456, -1.2346},
      {0.12345, 0.1235},
      {0.00005, 0.0001},
      {0.00004999, 0},
      {99.99995, 100},
      {3.14159265, 3.1416},
      {12.5, 12.5},
      {37.123456, 37.1235},
      {52428.8, 52428.8},
      {1000.0 / 3.0, 333.3333},
      {-0.00005, -0.0001},  // halves away from zero on both sides
      // Their products with 10,000 fall just short of a half in binary.
      {0.00015, 0.0001},
      {0.70005, 0.7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundToNearest(c.value, 4), c.want) << c.value;
  }
}

TEST(RoundToNearestTest, HalvesAwayFromZeroAtZeroPlaces) {
  EXPECT_EQ(RoundToNearest(2.5, 0), 3);
  EXPECT_EQ(RoundToNearest(-2.5, 0), -3);
  EXPECT_EQ(RoundToNearest(0.5, 0), 1);
  EXPECT_EQ(RoundToNearest(1.49, 0), 1);
}

TEST(RoundToNearestTest, ZeroOfEitherSignIsPositiveZero) {
  for (double zero : {0.0, -0.0}) {
    double r = RoundToNearest(zero, 4);
    EXPECT_EQ(r, 0.0);
    EXPECT_FALSE(std::signbit(r)) << zero;
  }
}

TEST(RoundToNearestTest, NanAndInfinitiesPassThrough) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(RoundToNearest(std::nan(""), 4)));
  EXPECT_EQ(RoundToNearest(inf, 4), inf);
  EXPECT_EQ(RoundToNearest(-inf, 4), -inf);
}

TEST(RoundToNearestTest, HugeValuesStayFinite) {
  // A counter that stepped back gives a rate near 1.8e19 / E: fine. Only a
  // product beyond the double range could overflow, and such a value is whole
  // at this scale already.
  EXPECT_DOUBLE_EQ(RoundToNearest(1.8446744073709552e19 / 3.0, 4),
                   1.8446744073709552e19 / 3.0);
  const double big = std::numeric_limits<double>::max() / 10;
  EXPECT_EQ(RoundToNearest(big, 4), big);
  EXPECT_EQ(RoundToNearest(-big, 4), -big);
}

}  // namespace
}  // namespace monitor
