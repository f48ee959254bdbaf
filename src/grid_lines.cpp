// Grid line generator of the grid module: course choice, wind scoring, line
// layout with clipping, serpentine and start-nearest order, look offsets and
// side-look shots.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "grid.h"
#include "util.h"

namespace {

// Starting value for running minima and maxima, so the first real value replaces it whatever its
// sign.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Angles are measured from north towards east: the east (x) part of a direction is its sine and
// the north (y) part its cosine. The rotations below depend on this.
double sin_deg(double d) { return std::sin(d * kDegToRad); }
double cos_deg(double d) { return std::cos(d * kDegToRad); }

// a remainder m, raised into [0, m) when negative.
double reduce_angle(double a, double m) {
  // fmod keeps the sign of its first argument, so -5 against 180 stays -5 and the next line turns
  // it into 175.
  double r = std::fmod(a, m);
  if (r < 0.0) r += m;
  return r;
}

std::string whole_text(std::int64_t n) {
  std::string out;
  append_fixed(out, static_cast<double>(n), 0);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wind per line

WindLineScorer::WindLineScorer(double speed, const Params& params) : speed_(speed), energy_(params) {}

// A line is flown along the way from its first waypoint to its last at the
// capture speed, and each line costs a turn of 6 s held in place.
void WindLineScorer::add(const PhotoLine& line) {
  // The line must hold at least one waypoint, since front() and back() are undefined on an empty
  // vector.
  const Waypoint& first = line.waypoints.front();
  const Waypoint& last = line.waypoints.back();
  WindLeg leg;
  leg.east = last.x - first.x;
  leg.north = last.y - first.y;
  leg.speed = speed_;
  // The line's own time is taken as it stands, so side-stop time that add_side_look_shots has
  // added counts towards the score.
  leg.time_s = line.time_s;
  leg.hold_s = 6.0;
  energy_.add(leg);
}

WindLineStats analyse_wind_per_line(std::span<const PhotoLine> lines, double speed,
                                    const Params& params) {
  WindLineScorer scorer(speed, params);
  for (const PhotoLine& line : lines) scorer.add(line);
  return scorer.stats();
}

std::vector<double> wind_course_candidates(double base) {
  // The base course, 15 and 30 degrees to either side of it, then the same five around the
  // perpendicular. A base of 10 gives 10, 25, 40, 70, 85, 100, 115, 130, 160 and 175 after
  // sorting.
  constexpr std::array<double, 10> kOffsets = {0, 15, -15, 30, -30, 90, 75, 105, 60, 120};
  std::vector<double> candidates;
  candidates.reserve(kOffsets.size());
  // Reduced by 180 because a course and its opposite describe the same set of lines. Offset 0
  // leaves a base in [0, 180) bit for bit unchanged, which choose_course needs to find it again
  // with ==.
  for (const double offset : kOffsets) candidates.push_back(reduce_angle(base + offset, 180.0));
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

double minimum_width_course(std::span<const GroundPoint> outline) {
  double best_course = 0.0;
  double best_width = kInf;
  // Tries 180 whole-degree courses and projects the outline on the axis to the right of each. A
  // rectangle 100 m east by 40 m north measures 100 at course 0 and 40 at course 90, so 90 wins.
  for (int a = 0; a < 180; ++a) {
    const double c = cos_deg(a);
    const double s = sin_deg(a);
    double lo = kInf;
    double hi = -kInf;
    for (const GroundPoint& p : outline) {
      const double across = p.x * c - p.y * s;
      // A point without a usable coordinate is left out, so that it cannot turn the whole width
      // into NaN.
      if (std::isnan(across)) continue;
      lo = smaller_or_nan(lo, across);
      hi = larger_or_nan(hi, across);
    }
    const double width = hi - lo;
    // Course 0 is taken unconditionally, so there is a result even when no point counted. Later
    // ones must be narrower by more than a micrometre, which stops rounding noise from moving the
    // course between equal widths.
    if (a == 0 || width < best_width - 1e-6) {
      best_course = a;
      best_width = width;
    }
  }
  return best_course;
}

// ---------------------------------------------------------------------------
// Side-look shots

namespace {

constexpr std::int64_t kMaxSideTargets = 4'000'000;

// A side's name and its yaw offset from the track heading in degrees, negative to the left.
struct SideEntry {
  const char* name;
  double offset;
};

// Stop time of one side-shot point: approach and leave, per side the exposure,
// hover and trigger, the turn, and in continuous capture the halt itself.
double side_stop_time(const Params& params, std::size_t sides, double turn, bool stop) {
  const double k = static_cast<double>(sides);
  // Turning is counted at 50 degrees per second. Two sides in continuous capture give 7.5 + 7.2 +
  // 2 + 4 = 20.7 s plus two photo times; one side in stop capture gives 5 + 3.6 + 2 = 10.6 s plus
  // one.
  double t = 2.5 * (k + 1.0) + k * stop_photo_time_s(params) + turn / 50.0 + 2.0;
  if (!stop) t += 4.0;
  return t;
}

// Index of the waypoint whose distance along the line is nearest to `target`
// (the first one on a tie); `cumulative` never decreases.
std::size_t nearest_by_distance(const std::vector<double>& cumulative, double target) {
  // Needs a non-empty list. With distances 0, 10 and 20, a target of 12 finds 20 above and 10
  // below; the gaps are 8 and 2, so index 1 is returned. A target of 15 ties and also gives index
  // 1.
  const auto above = std::lower_bound(cumulative.begin(), cumulative.end(), target);
  if (above == cumulative.begin()) return 0;
  if (above == cumulative.end()) {
    // The target lies beyond the end. Waypoints at the same place share a distance, so the search
    // goes back to the first one holding the last value.
    const auto first_of_last = std::lower_bound(cumulative.begin(), cumulative.end(), cumulative.back());
    return static_cast<std::size_t>(first_of_last - cumulative.begin());
  }
  // Steps from the entry just below the target to the first waypoint with that same distance,
  // which keeps the choice stable when waypoints coincide.
  const auto below = std::lower_bound(cumulative.begin(), cumulative.end(), *(above - 1));
  const double below_gap = target - *below;
  const double above_gap = *above - target;
  return static_cast<std::size_t>((above_gap < below_gap ? above : below) - cumulative.begin());
}

}  // namespace

void add_side_look_shots(std::span<PhotoLine> lines, double track_heading, const Params& params,
                         double photo_spacing, const SideLookConfig& side_look, bool stop) {
  // Stop points are picked per line in one of two ways, by waypoint index in stop capture or by
  // distance flown in continuous capture. Both fill `chosen`, and the shared part below turns
  // those indices into shots, poses and time.
  std::array<SideEntry, 2> sides{};
  std::size_t side_count = 1;
  double turn = 180.0;
  if (params.side_sides == "both") {
    sides = {SideEntry{"left", -90.0}, SideEntry{"right", 90.0}};
    side_count = 2;
    // The turn covers the way out and back: 90 degrees to one side, 180 across to the other and 90
    // back. With one side it is 90 out and 90 back, hence 180.
    turn = 360.0;
  } else if (params.side_sides == "left") {
    sides[0] = {"left", -90.0};
  } else {
    sides[0] = {"right", 90.0};
  }
  const double stop_time = side_stop_time(params, side_count, turn, stop);
  // Used by continuous capture. A positive side_every in the parameters counts photo spacings, so
  // 3 at 20 m means a stop each 60 m; otherwise the distance worked out from the side photo's
  // overlap applies.
  const double stop_spacing =
      params.side_every > 0 ? photo_spacing * static_cast<double>(side_look.side_every)
                            : side_look.side_spacing;

  std::vector<std::size_t> chosen;
  std::vector<double> cumulative;
  for (PhotoLine& line : lines) {
    chosen.clear();
    if (stop) {
      // At least 1, because the value is a divisor in the test below. The index counts waypoints
      // without a photo too, so with 3 the candidates are 0, 3, 6 and so on, and those without a
      // photo drop out.
      const std::int64_t every = side_look.side_every >= 1 ? side_look.side_every : 1;
      for (std::size_t i = 0; i < line.waypoints.size(); ++i)
        if (line.waypoints[i].photo && static_cast<std::int64_t>(i) % every == 0) chosen.push_back(i);
    } else {
      // Without this check the first distance entry would stand for a waypoint that does not
      // exist.
      if (line.waypoints.empty()) continue;
      // Running 3D distance from the first waypoint, one entry per waypoint, so an index into it
      // is also a waypoint index.
      cumulative.assign(1, 0.0);
      for (std::size_t i = 1; i < line.waypoints.size(); ++i) {
        const Waypoint& a = line.waypoints[i - 1];
        const Waypoint& b = line.waypoints[i];
        cumulative.push_back(cumulative.back() + distance_3d(a, b));
      }
      const double length = cumulative.back();
      // Written as a negation so that a NaN length is skipped too. A line shorter than 2 m keeps
      // its time and side photo count as they were.
      if (!(length >= 2.0)) continue;
      // Rounded up so that the targets lie no farther apart than asked: 100 m at a spacing of 30
      // gives 4 targets, 25 m apart.
      std::int64_t n = saturate_to_int64(std::ceil(length / stop_spacing));
      if (n < 1) n = 1;
      // A zero stop spacing would ask for endless targets; lines of the
      // generator never need more than one per photo point.
      if (n > kMaxSideTargets) n = kMaxSideTargets;
      for (std::int64_t i = 0; i < n; ++i) {
        // Targets sit in the middle of equal sections, not at the line's ends: for 100 m and 4
        // targets they are 12.5, 37.5, 62.5 and 87.5.
        const double target = (static_cast<double>(i) + 0.5) * length / static_cast<double>(n);
        const std::size_t index = nearest_by_distance(cumulative, target);
        // Targets rise, so two that land on the same waypoint follow one another and a look at the
        // last index is enough to drop the repeat.
        if (chosen.empty() || chosen.back() != index) chosen.push_back(index);
      }
    }

    for (const std::size_t index : chosen) {
      Waypoint& waypoint = line.waypoints[index];
      SideStop side_stop;
      side_stop.track_yaw = track_heading;
      side_stop.side_pitch = side_look.pitch;
      // Shots are stored in the order of `sides`, left before right. The yaw is wrapped: a track
      // of 170 with the right side gives 260, stored as -100.
      for (std::size_t s = 0; s < side_count; ++s)
        side_stop.shots.push_back({sides[s].name, wrap180(track_heading + sides[s].offset)});
      if (!stop) {
        // In continuous capture the waypoint would otherwise be flown through, so it is turned
        // into a halt and marked as a side photo point.
        waypoint.flown_through = false;
        waypoint.side_photo = true;
      }
      // One pose per shot at the waypoint's own position. This reads side_stop.shots and so has to
      // come before side_stop is moved away below.
      for (const SideAim& aim : side_stop.shots)
        line.poses.push_back({waypoint.x, waypoint.y, waypoint.z, aim.yaw, side_look.pitch});
      // An existing side record is kept, so anything else already stored in it survives and just
      // side_stop is replaced.
      if (!waypoint.side) waypoint.side.emplace();
      waypoint.side->side_stop = std::move(side_stop);
    }
    const auto points = static_cast<double>(chosen.size());
    // Time and poses are added to what the line already has, so a second call on the same lines
    // would count them twice.
    line.time_s += points * stop_time;
    line.side_photos = static_cast<std::int64_t>(chosen.size() * side_count);
  }
}

// ---------------------------------------------------------------------------
// Line generator

namespace {

// One flight line of a pass before it is built: its position across the
// pass and its photo points along it.
struct LineLayout {
  double v = 0.0;       // across-track position
  double centre = 0.0;  // middle of the extent along the track
  std::int64_t k = 0;   // photo spacings; k + 1 points
  // True when the line is flown against the pass direction. The stored geometry stays the same;
  // line_point just counts from the other end.
  bool reversed = false;
};

// One pass ready to be built. layout_pass fills the direction and the lines, and layout_passes
// sets the pitch afterwards.
struct PassLayout {
  double direction = 0.0;
  double pitch = 0.0;
  std::vector<LineLayout> lines;
};

const char* const kTooManyLines =
    "Too many flight lines for this area - raise the altitude or lower the overlap.";
const char* const kTooManyAlong =
    "Too many photos along one line - raise the altitude or lower the overlap.";
const char* const kTooManyPhotos =
    "Too many photos for this area - raise the altitude or lower the overlap.";

// These limits are compared as doubles before the conversion to an integer, which keeps the casts
// in layout_pass within range.
constexpr std::int64_t kMaxLinesPerPass = 20000;
constexpr std::int64_t kMaxPhotosPerLine = 400000;
constexpr std::int64_t kMaxPhotosPerPass = 400000;

// Lays out the lines of one pass and checks its limits; `pass_points` gets
// the pass's photo points.
std::expected<PassLayout, std::string> layout_pass(std::span<const GroundPoint> outline,
                                                   double direction, double line_spacing,
                                                   double photo_spacing, double margin,
                                                   std::vector<double>& u, std::vector<double>& v,
                                                   std::int64_t& pass_points) {
  PassLayout pass;
  pass.direction = direction;
  const double sd = sin_deg(direction);
  const double cd = cos_deg(direction);
  u.resize(outline.size());
  v.resize(outline.size());
  double v_min = kInf;
  double v_max = -kInf;
  for (std::size_t j = 0; j < outline.size(); ++j) {
    // Rotates the outline into the pass's own axes: u runs along the lines, v across them to the
    // right. For direction 90, u is x and v is -y. line_point turns the result back.
    u[j] = outline[j].x * sd + outline[j].y * cd;
    v[j] = outline[j].x * cd - outline[j].y * sd;
    v_min = smaller_or_nan(v_min, v[j]);
    v_max = larger_or_nan(v_max, v[j]);
  }
  const double width = v_max - v_min;
  // A width of 100 at a spacing of 30 gives ceil(3.33) + 1 = 5 lines. The small subtraction stops
  // rounding from adding a line to exact multiples: a width of 90 gives 4, with the outer two on
  // the edges.
  const double count = std::ceil(width / line_spacing - 1e-9) + 1.0;
  // The negated comparison also refuses NaN, and an infinite count from a zero spacing fails it as
  // well, so neither reaches the cast below.
  if (!(count <= static_cast<double>(kMaxLinesPerPass))) return std::unexpected(std::string(kTooManyLines));
  const std::int64_t n = count < 1.0 ? 1 : static_cast<std::int64_t>(count);

  // Lines are laid symmetrically about the middle of the width, so any excess is shared by both
  // sides. Five lines at a spacing of 30 lie at -60, -30, 0, 30 and 60 from the middle.
  const double middle = (v_min + v_max) / 2.0;
  const double half = (static_cast<double>(n) - 1.0) / 2.0;
  pass_points = 0;
  pass.lines.reserve(static_cast<std::size_t>(n));
  const std::size_t vertices = outline.size();
  for (std::int64_t i = 0; i < n; ++i) {
    const double vi = middle + (static_cast<double>(i) - half) * line_spacing;
    // The line's extent comes from a strip reaching to both neighbouring lines, not from the
    // outline under the line alone. A slanted edge between two lines therefore lengthens both of
    // them.
    const double lo = vi - line_spacing;
    const double hi = vi + line_spacing;
    double along_min = kInf;
    double along_max = -kInf;
    bool any = false;
    // Widens the extent to take in one more position. The result is a single stretch from lowest
    // to highest, so a notch in a concave outline is flown across and does not split the line.
    auto take = [&](double value) {
      any = true;
      along_min = smaller_or_nan(along_min, value);
      along_max = larger_or_nan(along_max, value);
    };
    for (std::size_t j = 0; j < vertices; ++j) {
      // The last vertex joins the first, so the outline need not repeat its first point.
      const std::size_t next = j + 1 == vertices ? 0 : j + 1;
      const double vj = v[j];
      const double vn = v[next];
      if (lo <= vj && vj <= hi) take(u[j]);
      for (const double border : {lo, hi}) {
        // Adds the point where an edge crosses a border of the strip. A negative product means the
        // ends lie strictly on opposite sides, so vn - vj is not zero; ends on the border are
        // taken by the test above. An edge with u from 0 to 10 and v from 0 to 20 meets border 5
        // at u = 2.5.
        if ((vj - border) * (vn - border) < 0.0)
          take(u[j] + (border - vj) / (vn - vj) * (u[next] - u[j]));
      }
    }
    if (!any) continue;
    const double a = along_min - margin;
    const double e = along_max + margin;
    // Rounded up so that the points cover the extent: 105 m at a spacing of 20 gives 6 spacings
    // and 7 points. They span 120 m around the centre, so 7.5 m stick out at each end.
    const double spacings = std::ceil((e - a) / photo_spacing - 1e-9);
    if (!(spacings <= static_cast<double>(kMaxPhotosPerLine)))
      return std::unexpected(std::string(kTooManyAlong));
    // At least one spacing, hence two separate points. build_flight_line takes the heading from
    // the first and last point and would have no direction with a single one.
    const std::int64_t k = spacings < 1.0 ? 1 : static_cast<std::int64_t>(spacings);
    pass_points += k + 1;
    // Tested as the lines accumulate, so an oversized pass stops here without laying out the rest.
    if (pass_points > kMaxPhotosPerPass) return std::unexpected(std::string(kTooManyPhotos));
    LineLayout line;
    line.v = vi;
    line.centre = (a + e) / 2.0;
    line.k = k;
    // Alternates by lines kept, not by the loop index, so a strip skipped above does not put two
    // neighbouring lines in the same direction.
    line.reversed = pass.lines.size() % 2 == 1;
    pass.lines.push_back(line);
  }
  return pass;
}

// Point j (0 .. k) of a line in flight order, in the local plane.
GroundPoint line_point(const LineLayout& line, std::int64_t j, double photo_spacing, double sd,
                       double cd) {
  const std::int64_t index = line.reversed ? line.k - j : j;
  // Points are centred on the line: with k = 6 and a spacing of 20, j = 0 lies at -60 from the
  // centre, or at +60 when the line is reversed.
  const double along =
      line.centre + (static_cast<double>(index) - static_cast<double>(line.k) / 2.0) * photo_spacing;
  // Inverse of the rotation in layout_pass, so `sd` and `cd` must belong to the same direction the
  // line was laid out with.
  return {along * sd + line.v * cd, along * cd - line.v * sd};
}

// Settings settled once per call from the parameters. heading_mode may differ from the one
// requested, because oblique patterns force "fixed" and side-look shots force "follow"; later
// steps must read it from here.
struct GeneratorSetup {
  std::string pattern;
  bool oblique = false;
  bool side_shots = false;
  std::string heading_mode;
  double orientation_offset = 0.0;
  bool stop = false;
  double margin = 0.0;
  double custom_yaw = 0.0;
};

using LineSink = std::function<void(std::vector<PhotoLine>&&)>;

// Every limit is checked before anything is built, so a refused request
// allocates no waypoints.
std::expected<std::vector<PassLayout>, std::string> layout_passes(
    std::span<const GroundPoint> outline, const Params& params, const GridFootprint& footprint,
    const std::vector<GridPass>& passes, double course, double margin, std::int64_t photo_budget) {
  std::vector<PassLayout> layouts;
  layouts.reserve(passes.size());
  std::vector<double> u, v;
  std::int64_t total_points = 0;
  for (const GridPass& pass : passes) {
    double pitch = pass.pitch.value_or(params.gimbal_pitch);
    // Held between -90 and -10 degrees, so a requested 0 becomes -10. This keeps the tangent in
    // run_passes away from zero.
    pitch = larger_or_nan(smaller_or_nan(pitch, -10.0), -90.0);
    // Reduced by the full circle and not by 180, since the pass's fixed yaw and look label are
    // built on this direction and would flip with it.
    const double direction = reduce_angle(course + pass.line_offset, 360.0);
    std::int64_t pass_points = 0;
    auto layout = layout_pass(outline, direction, footprint.line_spacing, footprint.photo_spacing, margin,
                              u, v, pass_points);
    if (!layout) return std::unexpected(layout.error());
    layout->pitch = pitch;
    total_points += pass_points;
    layouts.push_back(std::move(*layout));
  }
  // The budget applies to the sum over the passes. Each has already been held to its own limit, so
  // the sum stays far from overflowing.
  if (total_points > photo_budget) return std::unexpected(std::string(kTooManyPhotos));
  return layouts;
}

// Start nearest: the first point of the first line under each of the four
// orders; only a strictly nearer one replaces the earlier order.
void start_nearest(std::vector<LineLayout>& lines, const GroundPoint& start, double p, double sd, double cd) {
  if (lines.empty()) return;
  const LineLayout& first = lines.front();
  const LineLayout& last = lines.back();
  // The orders are: as laid out, lines flipped, line sequence reversed, and both. Reversing the
  // sequence alone starts at the last line's own first point, flipping as well starts at its far
  // end.
  const std::array<GroundPoint, 4> heads = {
      line_point(first, 0, p, sd, cd), line_point(first, first.k, p, sd, cd),
      line_point(last, 0, p, sd, cd), line_point(last, last.k, p, sd, cd)};
  int best_order = 0;
  double best = distance_2d(start, heads[0]);
  for (int order = 1; order < 4; ++order) {
    const double dist = distance_2d(start, heads[order]);
    if (dist < best) {
      best = dist;
      best_order = order;
    }
  }
  // Flipping the whole set together keeps neighbouring lines opposed, so the serpentine survives.
  if (best_order == 1 || best_order == 3)
    for (LineLayout& line : lines) line.reversed = !line.reversed;
  if (best_order >= 2) std::reverse(lines.begin(), lines.end());
}

std::string pass_label(const GeneratorSetup& setup, const GridPass& pass, std::size_t pass_index,
                       bool many_passes, double direction, double pitch) {
  if (!many_passes) return "Area grid";
  std::string label = "Pass " + whole_text(static_cast<std::int64_t>(pass_index + 1)) + " \xC2\xB7 course " +
                      format_fixed(direction, 0) + "\xC2\xB0";
  // Eight bytes fits both oblique4 and oblique5, and the next test singles out oblique5. An
  // oblique4 pass that steep still gets its look direction in the label.
  const bool nadir_mark = setup.pattern.size() == 8 && pitch <= -85.0;
  if (nadir_mark && setup.pattern == "oblique5")
    label += " \xC2\xB7 nadir";
  else if (setup.oblique)
    label += " \xC2\xB7 look " + format_fixed(wrap180(direction + pass.yaw_offset), 0) + "\xC2\xB0";
  return label;
}

// What every line of one pass shares.
struct PassFrame {
  double sd = 0.0, cd = 0.0;  // sine and cosine of the line direction
  double pitch = 0.0;
  double look_offset = 0.0;   // m the photo points move back so an oblique camera looks at them
  // Yaw for heading modes other than "custom" and "follow".
  double fixed_yaw = 0.0;
  double trigger_interval = 0.0;
  std::string label;
  std::string group_id;
};

// The photo lines of one flight line, with its side looks; leaves `start` at
// its last photo point.
std::vector<PhotoLine> build_flight_line(const LineLayout& line, const PassFrame& frame,
                                         const GeneratorSetup& setup, const Params& params,
                                         const GridFootprint& footprint, double capture_speed,
                                         std::vector<LocalPoint>& positions, std::vector<double>& yaws,
                                         std::optional<GroundPoint>& start) {
  const double p = footprint.photo_spacing;
  const double h = footprint.altitude;
  const bool follow = setup.heading_mode == "follow";
  const GroundPoint head = line_point(line, 0, p, frame.sd, frame.cd);
  const GroundPoint tail = line_point(line, line.k, p, frame.sd, frame.cd);
  // Taken from the points in flight order, so it includes the reversal: a line of a pass at 90
  // degrees flown backwards has heading -90.
  const double heading = std::atan2(tail.x - head.x, tail.y - head.y) * kRadToDeg;
  double yaw = frame.fixed_yaw;
  if (setup.heading_mode == "custom")
    yaw = setup.custom_yaw;
  else if (follow)
    yaw = wrap180(heading + setup.orientation_offset);
  // Moves the drone back against its viewing direction, so that the camera axis meets the ground
  // at the planned point. An offset of 50 m with yaw 90 puts the drone 50 m to the west.
  const double shift_x = frame.look_offset != 0.0 ? -frame.look_offset * sin_deg(yaw) : 0.0;
  const double shift_y = frame.look_offset != 0.0 ? -frame.look_offset * cos_deg(yaw) : 0.0;

  const auto count = static_cast<std::size_t>(line.k + 1);
  // `positions` and `yaws` are the caller's buffers, resized and refilled here so that their
  // memory is reused from line to line.
  positions.resize(count);
  yaws.assign(count, yaw);
  for (std::size_t j = 0; j < count; ++j) {
    const GroundPoint g = line_point(line, static_cast<std::int64_t>(j), p, frame.sd, frame.cd);
    positions[j] = {g.x + shift_x, g.y + shift_y, h};
  }
  std::vector<PhotoLine> built = build_photo_lines(positions, yaws, frame.pitch, params, capture_speed, setup.stop);
  for (PhotoLine& photo_line : built) {
    for (Waypoint& waypoint : photo_line.waypoints) {
      waypoint.speed = capture_speed;
      waypoint.trigger_distance = p;
      waypoint.trigger_interval = frame.trigger_interval;
      waypoint.transit_heading = true;
    }
  }
  // footprint.side_look has to be filled before the passes run; generate_grid_lines_streaming does
  // that. The heading is the real flight direction, so left and right swap on the ground between
  // opposite lines.
  if (setup.side_shots && footprint.side_look)
    add_side_look_shots(built, wrap180(heading), params, p, *footprint.side_look, setup.stop);
  for (PhotoLine& photo_line : built) {
    photo_line.group_id = frame.group_id;
    photo_line.label = frame.label;
    photo_line.follows_direction = follow;
  }
  // Includes the look offset, so the next pass is arranged from where the drone really is and not
  // from the grid point it photographed.
  start = GroundPoint{positions.back().x, positions.back().y};
  return built;
}

// Lays out and builds every pass, handing each flight line's photo lines to
// `sink` in flight order. The course is given; setup warnings are the caller's.
std::expected<void, std::string> run_passes(std::span<const GroundPoint> outline,
                                            const Params& params, GridFootprint& footprint,
                                            std::optional<GroundPoint>& start,
                                            double capture_speed, double course,
                                            const GeneratorSetup& setup,
                                            std::int64_t photo_budget, const LineSink& sink) {
  const std::vector<GridPass> passes = grid_pattern_passes(setup.pattern);
  auto layouts = layout_passes(outline, params, footprint, passes, course, setup.margin, photo_budget);
  if (!layouts) return std::unexpected(layouts.error());

  const double p = footprint.photo_spacing;
  const double h = footprint.altitude;
  std::vector<LocalPoint> positions;
  std::vector<double> yaws;
  for (std::size_t pass_index = 0; pass_index < passes.size(); ++pass_index) {
    const GridPass& pass = passes[pass_index];
    // Passes and layouts share an index, because layout_passes adds one layout per pass and
    // returns nothing at all if one of them is refused.
    PassLayout& layout = (*layouts)[pass_index];
    const double d = layout.direction;
    PassFrame frame;
    frame.sd = sin_deg(d);
    frame.cd = cos_deg(d);
    // `start` moves on as lines are built, so each later pass begins near the end of the one
    // before. Without a start the first pass keeps its laid-out order.
    if (start) start_nearest(layout.lines, *start, p, frame.sd, frame.cd);

    frame.pitch = layout.pitch;
    // At 100 m altitude a pitch of -45 gives 100 m and -60 about 58 m. Flatter than about -18
    // degrees the limit of three altitudes takes over, so -10 gives 300 m and not 567.
    frame.look_offset = (frame.pitch > -85.0 && setup.heading_mode != "follow")
                            ? smaller_or_nan(h / std::tan(-frame.pitch * kDegToRad), 3.0 * h)
                            : 0.0;
    frame.label = pass_label(setup, pass, pass_index, passes.size() > 1, d, frame.pitch);
    frame.group_id = "p" + whole_text(static_cast<std::int64_t>(pass_index + 1));
    // Based on the pass direction and not on each line's heading, so lines flown in opposite
    // directions look the same way.
    frame.fixed_yaw = wrap180(d + pass.yaw_offset + setup.orientation_offset);
    // The floor of 0.1 m/s avoids a division by zero. A spacing of 20 m at 10 m/s gives 2 s.
    frame.trigger_interval = p / larger_or_nan(0.1, capture_speed);

    for (const LineLayout& line : layout.lines)
      sink(build_flight_line(line, frame, setup, params, footprint, capture_speed, positions, yaws, start));
  }
  return {};
}

struct StreamedRun {
  double course = 0.0;
  std::string pattern;
};

// Declared ahead because choose_course runs it for trial courses while it calls choose_course
// itself. The trials carry a fixed course, so the recursion ends after one level.
std::expected<StreamedRun, std::string> generate_grid_lines_streaming(
    std::span<const GroundPoint> outline, const Params& params, GridFootprint& footprint,
    std::optional<GroundPoint>& start, std::vector<std::string>& warnings, double capture_speed,
    std::int64_t photo_budget, const LineSink& sink);

SideLookConfig side_look_config(const Params& params, const GridFootprint& footprint) {
  const CameraSpec& camera = *footprint.camera;
  const double h = footprint.altitude;
  SideLookConfig config;
  // NaN stands for no pitch given and becomes 30; other values are held between -89 and 30.
  config.pitch = std::isnan(params.side_pitch)
                     ? 30.0
                     : larger_or_nan(smaller_or_nan(params.side_pitch, 30.0), -89.0);
  // At least 10 degrees below the horizon, which keeps the sine off zero for level or upward
  // pitches. At the default pitch an altitude of 40 m gives a distance of about 230 m, and 50 m
  // would give 288 and is cut to 250.
  const double depression = larger_or_nan(-config.pitch, 10.0);
  config.slant_distance = smaller_or_nan(250.0, h / std::sin(depression * kDegToRad));
  const double side_along = camera.sensor_w * config.slant_distance / camera.focal;
  const double front = clamp_overlap(params.front_overlap);
  // What the overlap leaves of the scene width at that distance: 80 % overlap on 100 m leaves 20
  // m. The 0.5 m floor keeps it usable as a divisor in add_side_look_shots.
  config.side_spacing = larger_ignoring_nan(0.5, side_along * (1.0 - front / 100.0));
  config.side_gsd = camera.sensor_w * config.slant_distance / (camera.focal * camera.img_w);
  if (params.side_every > 0) {
    config.side_every = params.side_every;
  } else {
    // Rounded down so that stops come no farther apart than side_spacing: 30 m over photo points 8
    // m apart gives each third point.
    const std::int64_t every = saturate_to_int64(
        std::floor(config.side_spacing / larger_or_nan(0.1, footprint.photo_spacing)));
    config.side_every = every < 1 ? 1 : every;
  }
  // Ground distance at which the view meets the ground, about 87 m for an altitude of 50 and a
  // pitch of -30. Near or above the horizon it would grow without bound, so the field keeps its
  // default.
  if (config.pitch < -5.0) config.reach = h / std::tan(-config.pitch * kDegToRad);
  return config;
}

std::expected<double, std::string> choose_course(std::span<const GroundPoint> outline,
                                                 const Params& params,
                                                 const GridFootprint& footprint,
                                                 const std::optional<GroundPoint>& start,
                                                 double capture_speed,
                                                 std::int64_t photo_budget,
                                                 std::vector<std::string>& warnings) {
  // A course of zero or more is the user's choice and skips the search, reduced because opposite
  // courses give the same lines: 200 becomes 20. A negative value asks for an automatic course.
  if (params.course >= 0.0) return std::fmod(params.course, 180.0);
  const double base = minimum_width_course(outline);
  if (!(params.wind_opt && params.wind_speed >= 2.0 && params.wind_dir >= 0.0)) return base;

  const std::vector<double> candidates = wind_course_candidates(base);

  struct Record {
    std::int64_t bad_lines;
    double e_wind;
    double course;
  };
  std::vector<Record> records;
  // The trials change a copy. Wind choice is off, and side-look shots are off too, so the courses
  // are compared on their plain flight lines.
  Params candidate_params = clone_params(params);
  candidate_params.wind_opt = false;
  candidate_params.side_shots = false;
  for (const double candidate : candidates) {
    candidate_params.course = candidate;
    // Footprint, start and warnings are private to the trial, so whatever it writes does not reach
    // the caller's values.
    GridFootprint candidate_footprint = footprint;
    std::optional<GroundPoint> candidate_start = start;
    std::vector<std::string> discarded;
    // Lines are scored as they are built and dropped: a candidate never holds
    // all of its lines at once.
    WindLineScorer scorer(capture_speed, params);
    auto run = generate_grid_lines_streaming(outline, candidate_params, candidate_footprint,
                                             candidate_start, discarded, capture_speed,
                                             photo_budget, [&](std::vector<PhotoLine>&& lines) {
                                               for (const PhotoLine& line : lines) scorer.add(line);
                                             });
    if (!run) return std::unexpected(run.error());
    records.push_back({scorer.stats().bad_lines, scorer.stats().e_wind, candidate});
  }
  // Scores that are not numbers (from inputs that are not numbers) sort after
  // every number, so the order stays strict and such a course never wins.
  auto energy_key = [](double e) { return std::isnan(e) ? kInf : e; };
  // Fewest lines beyond the airspeed limit first, then least energy in the wind, then the smaller
  // course, so equal scores give the same answer on each run.
  std::sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
    if (a.bad_lines != b.bad_lines) return a.bad_lines < b.bad_lines;
    const double ea = energy_key(a.e_wind);
    const double eb = energy_key(b.e_wind);
    if (ea != eb) return ea < eb;
    return a.course < b.course;
  });
  const Record& best = records.front();
  if (best.course == base) return base;
  const Record* base_record = nullptr;
  // Exact comparison works here because the base is a whole degree that passed through the
  // candidate list unchanged.
  for (const Record& r : records)
    if (r.course == base) base_record = &r;
  if (base_record == nullptr) return base;

  std::string reason;
  // Never negative, since the best record was sorted first by this same count.
  const std::int64_t avoided = base_record->bad_lines - best.bad_lines;
  if (avoided > 0) {
    reason = "avoids " + whole_text(avoided) + " line(s) needing >" +
             format_fixed(find_drone(params.drone).air_max, 0) + " m/s airspeed";
  } else if (base_record->bad_lines == best.bad_lines && best.e_wind < 0.97 * base_record->e_wind) {
    // Reached when both courses have equally many bad lines and the saving exceeds 3 %. An energy
    // of 96 against 100 reads as 4 % less; 98 against 100 keeps the base course without a warning.
    reason = "\xE2\x89\x88" + format_fixed((1.0 - best.e_wind / base_record->e_wind) * 100.0, 0) +
             " % less battery use";
  } else {
    return base;
  }
  warnings.push_back("Wind " + format_fixed(params.wind_speed, 0) + " m/s from " +
                     format_fixed(params.wind_dir, 0) + "\xC2\xB0: course set to " +
                     format_fixed(best.course, 0) + "\xC2\xB0 instead of " +
                     format_fixed(base, 0) + "\xC2\xB0 (" + reason + ").");
  return best.course;
}

std::expected<StreamedRun, std::string> generate_grid_lines_streaming(
    std::span<const GroundPoint> outline, const Params& params, GridFootprint& footprint,
    std::optional<GroundPoint>& start, std::vector<std::string>& warnings, double capture_speed,
    std::int64_t photo_budget, const LineSink& sink) {
  // The course comes first, so a wind warning precedes the pattern warnings below. Warnings from
  // trial runs go to a discarded list and do not appear twice.
  const auto course =
      choose_course(outline, params, footprint, start, capture_speed, photo_budget, warnings);
  if (!course) return std::unexpected(course.error());

  GeneratorSetup setup;
  setup.pattern = std::string(normalize_grid_pattern(params.grid_pattern));
  setup.oblique = is_oblique_pattern(setup.pattern);
  if (setup.oblique) {
    if (params.gimbal_pitch < -80.0)
      warnings.push_back("Oblique pattern with a near-nadir gimbal - set pitch to about -45 \xE2\x80\xA6 -60\xC2\xB0.");
    if (params.side_shots)
      warnings.push_back(
          "Side-look shots are not combined with oblique patterns (they already look sideways) - ignored.");
    if (params.heading_mode != "fixed")
      warnings.push_back("Oblique patterns always use fixed heading per pass.");
  }

  std::optional<SideLookConfig> side_look;
  // Precedence matters: an oblique pattern overrides side-look shots, and those override the
  // requested heading mode.
  if (setup.oblique) {
    setup.heading_mode = "fixed";
  } else if (params.side_shots) {
    setup.side_shots = true;
    setup.heading_mode = "follow";
    side_look = side_look_config(params, footprint);
  } else {
    setup.heading_mode = params.heading_mode;
  }
  // A quarter turn of the camera, added to fixed and follow yaws; a custom heading is used as
  // given.
  setup.orientation_offset = params.image_orientation == "along" ? 90.0 : 0.0;
  setup.stop = params.capture_mode == "stop";
  // A negative margin asks for the automatic one, half a photo's length along the track, added at
  // both ends of a line.
  setup.margin = params.margin >= 0.0 ? params.margin : footprint.footprint_along / 2.0;
  setup.custom_yaw = wrap180(params.heading_custom);

  // The side-look geometry is visible to the passes but only kept on success.
  const std::optional<SideLookConfig> previous = footprint.side_look;
  // Set before run_passes because build_flight_line reads it from the footprint.
  if (side_look) footprint.side_look = side_look;
  auto run = run_passes(outline, params, footprint, start, capture_speed, *course, setup,
                        photo_budget, sink);
  // A refusal comes from the layout checks before any line is built, so `start` is unchanged and
  // the side-look geometry is what has to be put back.
  if (!run) {
    footprint.side_look = previous;
    return std::unexpected(run.error());
  }
  return StreamedRun{*course, std::move(setup.pattern)};
}

}  // namespace

std::expected<GridLinesResult, std::string> generate_grid_lines(
    std::span<const GroundPoint> outline, const Params& params, GridFootprint& footprint,
    std::optional<GroundPoint>& start, std::vector<std::string>& warnings, double capture_speed,
    std::int64_t photo_budget) {
  GridLinesResult result;
  // Gathers the streamed lines into one list. The sink is called in flight order, so appending
  // keeps that order, and a refusal returns the message without lines.
  auto run = generate_grid_lines_streaming(
      outline, params, footprint, start, warnings, capture_speed, photo_budget,
      [&result](std::vector<PhotoLine>&& lines) {
        for (PhotoLine& line : lines) result.lines.push_back(std::move(line));
      });
  if (!run) return std::unexpected(run.error());
  result.course = run->course;
  result.pattern = std::move(run->pattern);
  return result;
}
