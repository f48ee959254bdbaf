// Photo coverage of an area map: how many footprints see each cell of the outline.
#include "export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "stats_keys.h"
#include "util.h"

namespace {

// A pitch "not greater than -80" counts as nadir, NaN included.
bool is_nadir(const Params& params) {
  // A pattern whose name starts with "oblique" is never nadir, even with the gimbal at -90, so
  // both conditions must hold.
  return !(params.gimbal_pitch > -80.0) && !params.grid_pattern.starts_with("oblique");
}

// The warning is built from these two halves with the percentage between them, and
// is_coverage_warning recognises it by the same halves, so a change of wording stays consistent in
// both places.
constexpr std::string_view kCoverageWarningHead = "Only ";
constexpr std::string_view kCoverageWarningTail =
    " % of the area is seen by \u22655 images - raise overlap or extend lines.";

// Ignores the number between head and tail, so a warning written with another percentage is still
// found and can be replaced.
bool is_coverage_warning(std::string_view text) {
  return text.starts_with(kCoverageWarningHead) &&
         text.find(kCoverageWarningTail) != std::string_view::npos;
}

// The even-odd rule at one cell row: where the outline edges cross the row's y.
void row_crossings(std::span<const GroundPoint> outline, double y, std::vector<double>& xs) {
  xs.clear();
  const std::size_t n = outline.size();
  for (std::size_t i = 0; i < n; ++i) {
    const GroundPoint& a = outline[i];
    const GroundPoint& b = outline[(i + 1) % n];
    // The half-open test counts a vertex lying exactly on the row as not above it, so a line
    // passing through a vertex is counted once. It also skips horizontal edges, which keeps the
    // divisor below from being zero.
    if ((a.y > y) == (b.y > y)) continue;
    const double x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
    if (!std::isnan(x)) xs.push_back(x);  // NaN is never east of a centre
  }
  // count_coverage walks the crossings from west to east and relies on this order.
  std::sort(xs.begin(), xs.end());
}

// Centre inside or on the edge of a convex quadrilateral, by the signs of the
// edge cross products; an exact zero decides nothing.
bool quad_covers(const Footprint& fp, double px, double py) {
  // Holds the side of the first edge that decides. Comparing the others with it, instead of with a
  // fixed sign, lets the corners run clockwise or counter-clockwise.
  int sign = 0;
  for (int i = 0; i < 4; ++i) {
    const GroundPoint& a = fp.corners[static_cast<std::size_t>(i)];
    const GroundPoint& b = fp.corners[static_cast<std::size_t>((i + 1) % 4)];
    const double cross = (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
    if (cross == 0.0) continue;
    const int s = cross > 0.0 ? 1 : -1;
    if (sign != 0 && s != sign) return false;
    sign = s;
  }
  return true;
}

void write_coverage_stats(Plan& plan, double cov_min, double cov_mean, double cov_ge5,
                          double cov_ge9) {
  json_set_key(plan.stats, stats_key::cov_min, JsonValue::num(cov_min));
  json_set_key(plan.stats, stats_key::cov_mean, JsonValue::num(cov_mean));
  json_set_key(plan.stats, stats_key::cov_ge5, JsonValue::num(cov_ge5));
  json_set_key(plan.stats, stats_key::cov_ge9, JsonValue::num(cov_ge9));
}

}  // namespace

// Counts footprints per cell into a row-major grid whose row 0 is the northernmost, then derives
// the statistics from the cells inside the outline. It changes the plan: the four coverage
// statistics are always written, and a low-coverage warning may be added or replaced.
CoverageGrid count_coverage(Plan& plan) {
  CoverageGrid grid;
  const LocalOrigin origin = plan_origin(plan);
  if (plan.outline.empty()) {
    write_coverage_stats(plan, 0, 0, 0, 0);
    grid.south_west = grid.north_east = LatLon{plan.lat0, plan.lon0};
    return grid;
  }

  std::size_t total_photos = 0;
  for (const Mission& m : plan.missions) total_photos += m.poses.size();
  double cells_along = 0.0;
  // The work grows with photos times the cells under each, so larger jobs get a coarser grid. A
  // nadir job of 999 photos uses 150 cells along the longer side, one of 1000 uses 110, and from
  // 2500 on it is 80.
  if (is_nadir(plan.params) && total_photos <= 999) {
    cells_along = 150;
  } else {
    cells_along = total_photos < 2500 ? 110 : 80;
  }

  const double margin = 0.4 * plan.footprint.footprint_across;
  double min_x = plan.outline[0].x, max_x = min_x;
  double min_y = plan.outline[0].y, max_y = min_y;
  for (const GroundPoint& p : plan.outline) {
    min_x = smaller_or_nan(min_x, p.x);
    max_x = larger_or_nan(max_x, p.x);
    min_y = smaller_or_nan(min_y, p.y);
    max_y = larger_or_nan(max_y, p.y);
  }
  const double x_left = min_x - margin;
  const double x_right = max_x + margin;
  const double y_bottom = min_y - margin;
  const double y_top = max_y + margin;
  const double width = x_right - x_left;
  const double height = y_top - y_bottom;
  // Cells are square and sized by the longer side: 300 m by 150 m at 150 cells gives 2 m cells,
  // 150 columns and 75 rows.
  const double cell = larger_or_nan(width, height) / cells_along;
  // At most cells_along per side: width / cell cannot exceed it, and NaN gives 1.
  grid.nx = std::max<std::int64_t>(1, saturate_to_int64(width / cell));
  // The minimum of 1 matters for narrow areas: 1500 m by 3 m at 150 cells has 10 m cells, so the
  // height is only 0.3 of a cell and would otherwise give no row.
  grid.ny = std::max<std::int64_t>(1, saturate_to_int64(height / cell));
  const auto nx = static_cast<std::size_t>(grid.nx);
  const auto ny = static_cast<std::size_t>(grid.ny);
  grid.counts.assign(nx * ny, 0);

  const CameraSpec* camera = plan.footprint.camera;
  // Without a camera there are no footprints to lay down; the counts stay zero and the statistics
  // below are still computed from them.
  if (camera != nullptr) {
    for (const Mission& m : plan.missions) {
      for (const PhotoPose& pose : m.poses) {
        const Footprint fp =
            camera_footprint_corners(pose.x, pose.y, pose.yaw, pose.z, *camera, pose.pitch);
        double fx0 = fp.corners[0].x, fx1 = fx0, fy0 = fp.corners[0].y, fy1 = fy0;
        for (const GroundPoint& c : fp.corners) {
          fx0 = smaller_or_nan(fx0, c.x);
          fx1 = larger_or_nan(fx1, c.x);
          fy0 = smaller_or_nan(fy0, c.y);
          fy1 = larger_or_nan(fy1, c.y);
        }
        // Only cells under the footprint's bounding box are tested. With x_left 0 and 2 m cells, a
        // box from 4 to 10 gives columns 2 to 5. The clamping keeps the indices inside the grid,
        // and a box wholly beside it leaves c0 above c1, so the loop does not run.
        const std::int64_t c0 = std::max<std::int64_t>(0, saturate_to_int64((fx0 - x_left) / cell));
        const std::int64_t c1 = std::min(saturate_to_int64((fx1 - x_left) / cell), grid.nx - 1);
        // Rows count southwards from y_top, so the northern edge fy1 gives the first row and the
        // southern edge fy0 the last.
        const std::int64_t r0 = std::max<std::int64_t>(0, saturate_to_int64((y_top - fy1) / cell));
        const std::int64_t r1 = std::min(saturate_to_int64((y_top - fy0) / cell), grid.ny - 1);
        for (std::int64_t r = r0; r <= r1; ++r) {
          const double cy = y_top - (static_cast<double>(r) + 0.5) * cell;
          std::uint32_t* row = grid.counts.data() + static_cast<std::size_t>(r) * nx;
          for (std::int64_t c = c0; c <= c1; ++c) {
            const double cx = x_left + (static_cast<double>(c) + 0.5) * cell;
            // A turned footprint fills only part of its bounding box, so each centre is still
            // tested against the real corners.
            if (quad_covers(fp, cx, cy)) ++row[c];
          }
        }
      }
    }
  }

  // Statistics over the cells whose centre lies inside the outline.
  std::uint64_t inside = 0, sum = 0, ge5 = 0, ge9 = 0;
  // Starts at the largest value so the first inside cell replaces it; it is only reported when at
  // least one cell was inside.
  std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
  if (plan.outline.size() >= 2) {
    std::vector<double> crossings;
    for (std::size_t r = 0; r < ny; ++r) {
      const double cy = y_top - (static_cast<double>(r) + 0.5) * cell;
      row_crossings(plan.outline, cy, crossings);
      // Centres walk east, so the crossings east of a centre only ever drop.
      std::size_t west = 0;
      for (std::size_t c = 0; c < nx; ++c) {
        const double cx = x_left + (static_cast<double>(c) + 0.5) * cell;
        while (west < crossings.size() && !(crossings[west] > cx)) ++west;
        // An odd number of crossings to the east means inside. With crossings at 10 and 30, a
        // centre at 20 has one left and counts, while 5 has two and 40 has none, so both are
        // skipped.
        if ((crossings.size() - west) % 2 == 0) continue;
        const std::uint32_t count = grid.counts[r * nx + c];
        ++inside;
        sum += count;
        smallest = std::min(smallest, count);
        if (count >= 5) ++ge5;
        if (count >= 9) ++ge9;
      }
    }
  }
  // A divisor of 1 when no centre lies inside makes the shares and the mean 0 instead of NaN.
  const double d = inside > 0 ? static_cast<double>(inside) : 1.0;
  const double cov_ge5 = 100.0 * static_cast<double>(ge5) / d;
  write_coverage_stats(plan, inside > 0 ? static_cast<double>(smallest) : 0.0,
                       static_cast<double>(sum) / d, cov_ge5, 100.0 * static_cast<double>(ge9) / d);

  // Plans limited to zones and resumed plans get the statistics but no warning.
  if (inside > 0 && cov_ge5 < 95.0 && !plan.params.zones_only && !plan.params.resume_on) {
    std::string text(kCoverageWarningHead);
    append_fixed(text, cov_ge5, 0);
    text += kCoverageWarningTail;
    // The answer and the export may both run this on one plan: say it once.
    auto same = std::find_if(plan.warnings.begin(), plan.warnings.end(),
                             [](const std::string& w) { return is_coverage_warning(w); });
    if (same != plan.warnings.end()) {
      *same = std::move(text);
    } else {
      plan.warnings.push_back(std::move(text));
    }
  }

  // The southern and eastern bounds come from the whole cells counted, not from y_bottom and
  // x_right, so that the bounds divided by nx and ny give exactly the cell size used above.
  grid.south_west = to_lat_lon(origin, x_left, y_top - static_cast<double>(grid.ny) * cell);
  grid.north_east = to_lat_lon(origin, x_left + static_cast<double>(grid.nx) * cell, y_top);
  return grid;
}

// Bounds are listed south-west then north-east, each as latitude and longitude, while the counts
// run row by row from the north-west cell.
JsonValue compute_coverage(Plan& plan) {
  CoverageGrid grid = count_coverage(plan);
  JsonValue bounds = JsonValue::list(
      {JsonValue::list({JsonValue::num(grid.south_west.lat), JsonValue::num(grid.south_west.lon)}),
       JsonValue::list({JsonValue::num(grid.north_east.lat), JsonValue::num(grid.north_east.lon)})});
  JsonValue counts = JsonValue::list();
  counts.items.reserve(grid.counts.size());
  for (std::uint32_t c : grid.counts) counts.items.push_back(JsonValue::num(c));
  return JsonValue::object({{"bounds", std::move(bounds)},
                            {"nx", JsonValue::num(static_cast<double>(grid.nx))},
                            {"ny", JsonValue::num(static_cast<double>(grid.ny))},
                            {"counts", std::move(counts)}});
}

bool is_nadir_area_map(const Plan& plan) {
  return plan.mission_type == "grid" && is_nadir(plan.params);
}
