/*
 * Checks the length, bearing and ring helpers against results obtained another way: a Python
 * oracle, hand-worked angles and closed forms. The length test sends its cases to the oracle as
 * hexadecimal text, one per line, and reads one answer per line, so no decimal rounding comes
 * between the two programs and results can be compared exactly. The ring test walks one outline in
 * both directions to separate what depends on the direction from what does not.
 */
#include "geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cam.h"
#include "support/support.h"

namespace {

// Exact hexadecimal texts both ways: Python's float.fromhex reads them, float.hex writes "0x..."
// ones.
std::string hex(double x) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::hex);
  // to_chars writes no terminating zero, so the end of the text comes from res.ptr.
  return std::string(buf, res.ptr);
}

double from_hex(std::string_view text) {
  // from_chars in hex format takes no "0x": it would read the 0 and stop at the x. Lengths carry
  // no minus sign, so the prefix is at the very front.
  if (text.starts_with("0x")) text.remove_prefix(2);
  // Text that cannot be read leaves NaN, which equals nothing and so fails the comparison.
  double value = NAN;
  std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::hex);
  return value;
}

TEST(GeometryLength, MatchesCorrectlyRoundedOracle) {
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> coordinate(-500.0, 500.0);
  std::uniform_real_distribution<double> small(-1e-3, 1e-3);
  // Squaring 1e-200 underflows to zero and squaring 1e200 overflows to infinity, though both
  // lengths are ordinary doubles.
  std::vector<std::array<double, 3>> cases = {
      {3.0, 4.0, 0.0}, {1e-200, 1e-200, 0.0}, {1e200, 1e200, 1e200}, {0.1, 0.2, 0.3}};
  for (int k = 0; k < 3000; ++k) {
    const bool flat = k % 2 == 0;
    const bool tiny = k % 7 == 0;
    auto draw = [&] { return tiny ? small(rng) : coordinate(rng); };
    cases.push_back({draw(), draw(), flat ? 0.0 : draw()});
  }
  std::string input;
  for (const auto& c : cases) input += hex(c[0]) + " " + hex(c[1]) + " " + hex(c[2]) + "\n";
  const auto result = qvtest::run_oracle("exact_hypot.py", {}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<double> expected;
  std::size_t pos = 0;
  while (pos < result.out.size()) {
    const std::size_t end = result.out.find('\n', pos);
    expected.push_back(from_hex(std::string_view(result.out).substr(pos, end - pos)));
    pos = end + 1;
  }
  ASSERT_EQ(expected.size(), cases.size());
  int naive_misses = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    EXPECT_EQ(accurate_length(c[0], c[1], c[2]), expected[k])
        << hex(c[0]) << " " << hex(c[1]) << " " << hex(c[2]);
    // The two extreme cases give only two misses; the rest must come from last-digit rounding in
    // the random ones.
    if (std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) != expected[k]) ++naive_misses;
  }
  // The data must hold cases the plain formula gets wrong, or it proves nothing.
  EXPECT_GT(naive_misses, 10);
}

TEST(GeometryLength, ZeroInfinityAndNaN) {
  EXPECT_EQ(accurate_length(0.0, -0.0, 0.0), 0.0);
  // Infinity wins over NaN, as in std::hypot: whatever the unknown side is, the length is
  // infinite.
  EXPECT_EQ(accurate_length(INFINITY, NAN, 1.0), INFINITY);
  EXPECT_EQ(accurate_length(1.0, -INFINITY), INFINITY);
  EXPECT_TRUE(std::isnan(accurate_length(NAN, 1.0, 2.0)));
}

// The bearing keeps atan2's range, which written headings rely on; compass
// users take negative ones once round.
TEST(GeometryBearing, RangeAndCompassDirections) {
  struct Case {
    double dx, dy, bearing, compass;
  };
  const Case cases[] = {
      {0.0, 1.0, 0.0, 0.0},       {1.0, 1.0, 45.0, 45.0},     {1.0, 0.0, 90.0, 90.0},
      {1.0, -1.0, 135.0, 135.0},  {0.0, -1.0, 180.0, 180.0},  {-1.0, -1.0, -135.0, 225.0},
      {-1.0, 0.0, -90.0, 270.0},  {-1.0, 1.0, -45.0, 315.0},
  };
  for (const Case& c : cases) {
    // The offset of (5, 7) shows that only the difference of the points counts.
    const double bearing = bearing_deg(GroundPoint{5.0, 7.0}, GroundPoint{5.0 + c.dx, 7.0 + c.dy});
    EXPECT_NEAR(bearing, c.bearing, 1e-12) << c.dx << " " << c.dy;
    EXPECT_NEAR(compass_deg(bearing), c.compass, 1e-12) << c.dx << " " << c.dy;
  }
}

// Against the closed forms of a triangle and an L-shaped ring walked both ways.
TEST(GeometryRing, AreaCentroidAndInside) {
  const std::vector<GroundPoint> triangle = {{0, 0}, {6, 0}, {0, 3}};
  EXPECT_DOUBLE_EQ(ring_area(triangle), 9.0);
  EXPECT_DOUBLE_EQ(ring_twice_signed_area(triangle), 18.0);
  const auto centre = ring_centroid(triangle);
  ASSERT_TRUE(centre.has_value());
  EXPECT_DOUBLE_EQ(centre->x, 2.0);
  EXPECT_DOUBLE_EQ(centre->y, 1.0);

  // Two unit squares side by side and one on top of the left one.
  std::vector<GroundPoint> ell = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_DOUBLE_EQ(ring_area(ell), 3.0);
    EXPECT_DOUBLE_EQ(ring_twice_signed_area(ell), pass == 0 ? 6.0 : -6.0);
    const auto c = ring_centroid(ell);
    ASSERT_TRUE(c.has_value());
    EXPECT_NEAR(c->x, (0.5 + 1.5 + 0.5) / 3.0, 1e-15);
    EXPECT_NEAR(c->y, (0.5 + 0.5 + 1.5) / 3.0, 1e-15);
    EXPECT_TRUE(point_in_ring({1.5, 0.5}, ell));
    EXPECT_TRUE(point_in_ring({0.5, 1.5}, ell));
    EXPECT_FALSE(point_in_ring({1.5, 1.5}, ell));  // the notch
    EXPECT_FALSE(point_in_ring({-0.5, 0.5}, ell));
    // The second pass walks the ring clockwise: the signed area turns from 6 to -6, while area and
    // centroid stay.
    std::reverse(ell.begin(), ell.end());
  }
  // Points on one line enclose no area to divide by, so there is no centroid.
  const std::vector<GroundPoint> flat = {{0, 0}, {1, 1}, {2, 2}};
  EXPECT_FALSE(ring_centroid(flat).has_value());
}

}  // namespace
