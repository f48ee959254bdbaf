// Plane geometry of the local plane (x east, y north, z up, metres): the
// degree/radian factors, lengths, the bearing, and the area, centroid and
// inside test of a ring. Every module measures through these, so two places
// never disagree on the last bit of a length or on the range of a bearing.
// Header only and pure; any point type with x and y (and z) members, and any
// indexable list of them as a ring, will do.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

// The point type of an indexable list of points.
template <class Ring>
using RingPoint = std::remove_cvref_t<decltype(std::declval<const Ring&>()[0])>;

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// Length of (dx, dy, dz) as accurate as a correctly rounded hypotenuse: the
// squares are summed with their rounding errors and the root gets one
// correction step, so stop decisions do not flip on the last bit.
inline double accurate_length(double dx, double dy, double dz = 0.0) {
  double a = std::fabs(dx);
  double b = std::fabs(dy);
  double c = std::fabs(dz);
  if (std::isinf(a) || std::isinf(b) || std::isinf(c)) return std::numeric_limits<double>::infinity();
  if (std::isnan(a) || std::isnan(b) || std::isnan(c)) return std::numeric_limits<double>::quiet_NaN();
  const double largest = a > b ? (a > c ? a : c) : (b > c ? b : c);
  if (largest == 0.0) return 0.0;
  // Scale by a power of two (exact) so the squares neither overflow nor underflow.
  int scale = 0;
  if (largest > 0x1p500 || largest < 0x1p-500) {
    scale = std::ilogb(largest);
    a = std::ldexp(a, -scale);
    b = std::ldexp(b, -scale);
    c = std::ldexp(c, -scale);
  }
  const double pa = a * a;
  const double pb = b * b;
  const double pc = c * c;
  double low = std::fma(a, a, -pa) + std::fma(b, b, -pb) + std::fma(c, c, -pc);
  // Two-sum of the rounded squares; their rounding errors join `low`.
  double sum = pa + pb;
  double t = sum - pa;
  low += (pa - (sum - t)) + (pb - t);
  const double partial = sum;
  sum = partial + pc;
  t = sum - partial;
  low += (partial - (sum - t)) + (pc - t);
  double root = std::sqrt(sum);
  const double residual = std::fma(-root, root, sum) + low;
  root += residual / (2.0 * root);
  return scale == 0 ? root : std::ldexp(root, scale);
}

// Horizontal and slant distance between two points.
template <class PointA, class PointB>
double distance_2d(const PointA& a, const PointB& b) {
  return accurate_length(b.x - a.x, b.y - a.y);
}
template <class PointA, class PointB>
double distance_3d(const PointA& a, const PointB& b) {
  return accurate_length(b.x - a.x, b.y - a.y, b.z - a.z);
}

// The plain root of the sum of squares, which the assembly legs, resume steps
// and video paths have always measured with: accurate_length can differ in the
// last bit, and the distances, durations and speeds of the plan answer would
// show it. Use the accurate forms above for new code.
template <class PointA, class PointB>
double plain_distance_3d(const PointA& a, const PointB& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double dz = b.z - a.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}
template <class PointA, class PointB>
double plain_distance_2d(const PointA& a, const PointB& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Degrees clockwise from north of the step (dx east, dy north), in
// [-180, 180] as atan2 gives it: headings written as they are need this range.
inline double bearing_deg(double dx, double dy) { return std::atan2(dx, dy) * kRadToDeg; }
template <class PointA, class PointB>
double bearing_deg(const PointA& from, const PointB& to) {
  return bearing_deg(to.x - from.x, to.y - from.y);
}

// A bearing as a compass direction: negative ones go once round, so
// [-180, 180] becomes [0, 360] (360 only for a bearing a hair below 0).
inline double compass_deg(double bearing) { return bearing < 0.0 ? bearing + 360.0 : bearing; }

// A turn between two headings in [-180, 180): half a turn reads as -180,
// which wrap180's (-180, 180] would flip, so turn directions stay stable.
inline double turn_deg(double delta) {
  double r = std::fmod(delta + 180.0, 360.0);
  if (r < 0) r += 360.0;
  if (r >= 360.0) r -= 360.0;
  return r - 180.0;
}

// Twice the signed area of a ring (closed implicitly), positive when
// counter-clockwise, as the plain shoelace sum.
template <class Ring>
double ring_twice_signed_area(const Ring& ring) {
  double twice = 0.0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const auto& a = ring[i];
    const auto& b = ring[(i + 1) % ring.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return twice;
}

// Shoelace area, whatever the direction.
template <class Ring>
double ring_area(const Ring& ring) {
  return std::fabs(ring_twice_signed_area(ring)) * 0.5;
}

// Even-odd rule with a ray towards +x; points on an edge may fall either side.
template <class Ring>
bool point_in_ring(const RingPoint<Ring>& p, const Ring& ring) {
  bool inside = false;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const auto& a = ring[i];
    const auto& b = ring[(i + 1) % ring.size()];
    if ((a.y > p.y) == (b.y > p.y)) continue;
    const double x_cross = (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x;
    if (x_cross > p.x) inside = !inside;
  }
  return inside;
}

// Area centroid of a ring (closed implicitly); none when twice its area is
// below 1e-18 in the points' units or not a number.
template <class Ring, class Point = RingPoint<Ring>>
std::optional<Point> ring_centroid(const Ring& ring) {
  double twice = 0.0;
  double sx = 0.0;
  double sy = 0.0;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point& p = ring[i];
    const Point& q = ring[(i + 1) % n];
    const double f = p.x * q.y - p.y * q.x;
    twice += f;
    sx += (p.x + q.x) * f;
    sy += (p.y + q.y) * f;
  }
  if (!(std::fabs(twice) >= 1e-18)) return std::nullopt;
  return Point{sx / (3.0 * twice), sy / (3.0 * twice)};
}
