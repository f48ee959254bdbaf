#include "export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "out.h"
#include "stats_keys.h"
#include "util.h"
#include "zip.h"

namespace {

// ---------------------------------------------------------------------------
// Small shared pieces

// Counts go out as plain decimals, padded with zeros to `width` digits.
void append_count(std::string& out, std::int64_t n, int width = 0) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  std::size_t len = static_cast<std::size_t>(res.ptr - buf);
  const bool negative = n < 0;
  const std::size_t digits = negative ? len - 1 : len;
  if (negative) out += '-';
  if (width > 0 && digits < static_cast<std::size_t>(width))
    out.append(static_cast<std::size_t>(width) - digits, '0');
  out.append(negative ? buf + 1 : buf, digits);
}

std::string count_text(std::int64_t n, int width = 0) {
  std::string out;
  append_count(out, n, width);
  return out;
}

std::int64_t count_of(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// A pitch "not greater than -80" counts as nadir, NaN included.
bool is_nadir(const Params& params) {
  return !(params.gimbal_pitch > -80.0) && !params.grid_pattern.starts_with("oblique");
}

bool is_nadir_area_map(const Plan& plan) {
  return plan.mission_type == "grid" && is_nadir(plan.params);
}

// ---------------------------------------------------------------------------
// Coverage

constexpr std::string_view kCoverageWarningHead = "Only ";
constexpr std::string_view kCoverageWarningTail =
    " % of the area is seen by \u22655 images - raise overlap or extend lines.";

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
    if ((a.y > y) == (b.y > y)) continue;
    const double x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
    if (!std::isnan(x)) xs.push_back(x);  // NaN is never east of a centre
  }
  std::sort(xs.begin(), xs.end());
}

// Centre inside or on the edge of a convex quadrilateral, by the signs of the
// edge cross products; an exact zero decides nothing.
bool quad_covers(const Footprint& fp, double px, double py) {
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
  const double cell = larger_or_nan(width, height) / cells_along;
  // At most cells_along per side: width / cell cannot exceed it, and NaN gives 1.
  grid.nx = std::max<std::int64_t>(1, saturate_to_int64(width / cell));
  grid.ny = std::max<std::int64_t>(1, saturate_to_int64(height / cell));
  const auto nx = static_cast<std::size_t>(grid.nx);
  const auto ny = static_cast<std::size_t>(grid.ny);
  grid.counts.assign(nx * ny, 0);

  const CameraSpec* camera = plan.footprint.camera;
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
        const std::int64_t c0 = std::max<std::int64_t>(0, saturate_to_int64((fx0 - x_left) / cell));
        const std::int64_t c1 = std::min(saturate_to_int64((fx1 - x_left) / cell), grid.nx - 1);
        const std::int64_t r0 = std::max<std::int64_t>(0, saturate_to_int64((y_top - fy1) / cell));
        const std::int64_t r1 = std::min(saturate_to_int64((y_top - fy0) / cell), grid.ny - 1);
        for (std::int64_t r = r0; r <= r1; ++r) {
          const double cy = y_top - (static_cast<double>(r) + 0.5) * cell;
          std::uint32_t* row = grid.counts.data() + static_cast<std::size_t>(r) * nx;
          for (std::int64_t c = c0; c <= c1; ++c) {
            const double cx = x_left + (static_cast<double>(c) + 0.5) * cell;
            if (quad_covers(fp, cx, cy)) ++row[c];
          }
        }
      }
    }
  }

  // Statistics over the cells whose centre lies inside the outline.
  std::uint64_t inside = 0, sum = 0, ge5 = 0, ge9 = 0;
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
  const double d = inside > 0 ? static_cast<double>(inside) : 1.0;
  const double cov_ge5 = 100.0 * static_cast<double>(ge5) / d;
  write_coverage_stats(plan, inside > 0 ? static_cast<double>(smallest) : 0.0,
                       static_cast<double>(sum) / d, cov_ge5, 100.0 * static_cast<double>(ge9) / d);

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

  grid.south_west = to_lat_lon(origin, x_left, y_top - static_cast<double>(grid.ny) * cell);
  grid.north_east = to_lat_lon(origin, x_left + static_cast<double>(grid.nx) * cell, y_top);
  return grid;
}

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

// ---------------------------------------------------------------------------
// Processing options

namespace {

struct Preset {
  std::string_view name;
  std::string_view feature_quality;
  std::string_view pc_quality;
  double mesh_size;
  double mesh_octree_depth;
};

constexpr Preset kPresets[] = {
    {"fast", "medium", "medium", 200000, 11},
    {"balanced", "high", "medium", 300000, 12},
    {"high", "high", "high", 600000, 13},
};

JsonValue options_of_plan(const Plan& plan) {
  const bool area_map = plan.mission_type == "grid";
  const bool nadir = is_nadir_area_map(plan);
  const double gsd = plan_gsd_cm(plan);
  JsonValue result = JsonValue::object();
  for (const Preset& preset : kPresets) {
    JsonValue options = JsonValue::object();
    json_set_key(options, "feature-quality", json_string(preset.feature_quality));
    json_set_key(options, "pc-quality", json_string(preset.pc_quality));
    if (area_map) {
      json_set_key(options, "orthophoto-resolution", JsonValue::num(round_to_decimals(gsd, 2)));
      json_set_key(options, "dsm", JsonValue::boolean(true));
      json_set_key(options, "dem-resolution",
                   JsonValue::num(round_to_decimals(larger_or_nan(1.0, 2.0 * gsd), 2)));
    }
    if (!nadir) {
      json_set_key(options, "mesh-size", JsonValue::num(preset.mesh_size));
      json_set_key(options, "mesh-octree-depth", JsonValue::num(preset.mesh_octree_depth));
      json_set_key(options, "use-3dmesh", JsonValue::boolean(true));
      json_set_key(options, "auto-boundary", JsonValue::boolean(true));
    }
    if (!area_map) json_set_key(options, "skip-orthophoto", JsonValue::boolean(true));
    json_set_key(result, preset.name, std::move(options));
  }
  return result;
}

}  // namespace

JsonValue build_processing_options(const Plan& plan) {
  // An empty chain has no plan to borrow from: it is treated like any other
  // plan that is not an area map.
  if (plan.mission_type != "chain" || plan.plans.empty()) return options_of_plan(plan);
  auto source = std::find_if(plan.plans.begin(), plan.plans.end(),
                             [](const Plan& p) { return p.mission_type == "grid"; });
  if (source == plan.plans.end()) source = plan.plans.begin();
  JsonValue result = options_of_plan(*source);
  const bool all_nadir = std::all_of(plan.plans.begin(), plan.plans.end(), is_nadir_area_map);
  if (!all_nadir) {
    for (auto& [name, options] : result.entries) {
      json_set_key(options, "use-3dmesh", JsonValue::boolean(true));
      json_set_key(options, "auto-boundary", JsonValue::boolean(true));
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Plan answer

namespace {

// The text that writing round_to_decimals(x, decimals) gives, without the
// read-back and second conversion: a fixed text of at most 15 significant
// digits names exactly one double, whose shortest text is that fixed text
// without trailing zeros. Longer texts take the long way.
void append_rounded_number(std::string& out, double x, int decimals) {
  if (!std::isfinite(x)) {
    write_json_number(x, out);
    return;
  }
  const std::size_t start = out.size();
  append_fixed_signed(out, x, decimals);
  std::size_t point = std::string::npos, first = std::string::npos, last = 0;
  for (std::size_t i = start; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '.') {
      point = i;
    } else if (c >= '1' && c <= '9') {
      if (first == std::string::npos) first = i;
      last = i;
    }
  }
  if (first == std::string::npos) {  // zero, also "-0.00"
    out.resize(start);
    out += '0';
    return;
  }
  if (point != std::string::npos) out.resize(last > point ? last + 1 : point);  // trailing zeros
  const bool point_inside = point != std::string::npos && first < point && point < last;
  const std::size_t significant = last - first + 1 - (point_inside ? 1 : 0);
  if (significant > 15) {
    out.resize(start);
    write_json_number(round_to_decimals(x, decimals), out);
  }
}

// Writes compact JSON text as the emitter goes; the separators follow from
// whether the last thing written was a finished value.
class JsonTextOut {
 public:
  explicit JsonTextOut(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_list() { open('['); }
  void end_list() { close(']'); }
  void key(std::string_view k) {
    separate();
    write_json_string(k, out_);
    out_ += ':';
    after_value_ = false;
  }
  void null() { literal("null"); }
  void flag(bool b) { literal(b ? "true" : "false"); }
  void number(double x) {
    separate();
    write_json_number(x, out_);
    after_value_ = true;
  }
  void rounded(double x, int decimals) {
    separate();
    append_rounded_number(out_, x, decimals);
    after_value_ = true;
  }
  void text(std::string_view s) {
    separate();
    write_json_string(s, out_);
    after_value_ = true;
  }
  void value(const JsonValue& v) {
    separate();
    write_json_compact(v, out_);
    after_value_ = true;
  }
  void value(JsonValue&& v) { value(static_cast<const JsonValue&>(v)); }

 private:
  void separate() {
    if (after_value_) out_ += ',';
  }
  void open(char c) {
    separate();
    out_ += c;
    after_value_ = false;
  }
  void close(char c) {
    out_ += c;
    after_value_ = true;
  }
  void literal(std::string_view s) {
    separate();
    out_ += s;
    after_value_ = true;
  }

  std::string& out_;
  bool after_value_ = false;
};

// Builds the same answer as a tree. A container stays the last element of its
// parent while it is open, so the pointers on the stack stay valid.
class JsonTreeOut {
 public:
  JsonValue take() { return std::move(root_); }

  void begin_object() { open_.push_back(&add(JsonValue::object())); }
  void end_object() { open_.pop_back(); }
  void begin_list() { open_.push_back(&add(JsonValue::list())); }
  void end_list() { open_.pop_back(); }
  void key(std::string_view k) { key_.assign(k); }
  void null() { add(JsonValue::null()); }
  void flag(bool b) { add(JsonValue::boolean(b)); }
  void number(double x) { add(JsonValue::num(x)); }
  void rounded(double x, int decimals) { add(JsonValue::num(round_to_decimals(x, decimals))); }
  void text(std::string_view s) { add(json_string(s)); }
  void value(const JsonValue& v) { add(clone_json_value(v)); }
  void value(JsonValue&& v) { add(std::move(v)); }

 private:
  JsonValue& add(JsonValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    JsonValue& parent = *open_.back();
    if (parent.is_list()) {
      parent.items.push_back(std::move(v));
      return parent.items.back();
    }
    parent.entries.emplace_back(std::move(key_), std::move(v));
    key_.clear();
    return parent.entries.back().second;
  }

  JsonValue root_;
  std::vector<JsonValue*> open_;
  std::string key_;
};

template <class Out>
void emit_lat_lon(Out& out, const LatLon& ll) {
  out.begin_list();
  out.number(ll.lat);
  out.number(ll.lon);
  out.end_list();
}

template <class Out>
void emit_rounded_lat_lon(Out& out, const LatLon& ll) {
  out.begin_list();
  out.rounded(ll.lat, 7);
  out.rounded(ll.lon, 7);
  out.end_list();
}

template <class Out>
void emit_footprint(Out& out, const PhotoPose& pose, const LocalOrigin& origin,
                    const CameraSpec& camera) {
  const Footprint fp = camera_footprint_corners(pose.x, pose.y, pose.yaw, pose.z, camera, pose.pitch);
  out.begin_list();
  for (const GroundPoint& corner : fp.corners) {
    const LatLon ll = to_lat_lon(origin, corner.x, corner.y);
    emit_rounded_lat_lon(out, ll);
  }
  out.end_list();
}

// The camera whose footprint is drawn for photo `i`, or nullptr for none.
const CameraSpec* footprint_camera(const Plan& plan, const Mission& mission, std::size_t i) {
  if (mission.photo_cameras) {
    // A list shorter than the photos draws nothing for the photos it misses.
    return i < mission.photo_cameras->size() ? (*mission.photo_cameras)[i] : nullptr;
  }
  return plan.footprint.camera;
}

template <class Out>
void emit_groups(Out& out, std::span<const LineGroup> groups) {
  out.begin_list();
  for (const LineGroup& g : groups) {
    out.begin_object();
    out.key("id");
    out.text(g.id);
    out.key("label");
    out.text(g.label);
    out.key("rev");
    out.flag(g.rev);
    out.key("lines");
    out.number(static_cast<double>(g.lines));
    out.key("photos");
    out.number(static_cast<double>(g.photos));
    out.end_object();
  }
  out.end_list();
}

template <class Out>
void emit_numbers(Out& out, std::span<const double> xs) {
  out.begin_list();
  for (double x : xs) out.number(x);
  out.end_list();
}

template <class Out>
void emit_mission(Out& out, const Plan& plan, const Mission& mission, double wind_factor,
                  double battery_s) {
  const LocalOrigin origin = plan_origin(plan);
  const bool footprints = mission.photo_cameras.has_value() || plan.mission_type == "grid";
  out.begin_object();
  out.key("num");
  if (mission.former_number) {
    out.number(static_cast<double>(*mission.former_number));
  } else {
    out.null();
  }
  out.key("names");
  if (mission.names) {
    out.begin_list();
    for (const std::string& name : *mission.names) out.text(name);
    out.end_list();
  } else {
    out.null();
  }
  out.key("path");
  out.begin_list();
  for (const Waypoint& w : mission.waypoints) emit_lat_lon(out, {w.lat, w.lon});
  out.end_list();
  out.key("photos");
  out.begin_list();
  for (const PhotoPose& pose : mission.poses) {
    const LatLon ll = to_lat_lon(origin, pose.x, pose.y);
    emit_rounded_lat_lon(out, ll);
  }
  out.end_list();
  out.key("footprints");
  out.begin_list();
  if (footprints) {
    for (std::size_t i = 0; i < mission.poses.size(); ++i) {
      const CameraSpec* camera = footprint_camera(plan, mission, i);
      if (camera != nullptr) {
        emit_footprint(out, mission.poses[i], origin, *camera);
      } else {
        out.null();
      }
    }
  }
  out.end_list();
  out.key("time_min");
  out.number(mission.time_s / 60.0);
  out.key("distance_km");
  out.number(mission.distance_m / 1000.0);
  out.key("waypoints");
  out.number(static_cast<double>(mission.waypoints.size()));
  out.key("battery_pct");
  out.number(mission.time_s * 100.0 * wind_factor / battery_s);
  out.key("path3d");
  out.begin_list();
  for (const Waypoint& w : mission.waypoints) {
    out.begin_list();
    out.rounded(w.x, 2);
    out.rounded(w.y, 2);
    out.rounded(w.z, 2);
    out.end_list();
  }
  out.end_list();
  out.key("photos3d");
  out.begin_list();
  for (const PhotoPose& pose : mission.poses) {
    out.begin_list();
    out.rounded(pose.x, 2);
    out.rounded(pose.y, 2);
    out.rounded(pose.z, 2);
    out.rounded(pose.yaw, 1);
    out.rounded(pose.pitch, 1);
    out.end_list();
  }
  out.end_list();
  out.key("sim");
  if (mission.trace) {
    const FlightTrace& trace = *mission.trace;
    out.begin_object();
    out.key("t");
    emit_numbers(out, trace.t);
    out.key("s");
    emit_numbers(out, trace.s);
    out.key("hd");
    emit_numbers(out, trace.hd);
    out.key("pt");
    emit_numbers(out, trace.pt);
    out.key("ph");
    emit_numbers(out, trace.ph);
    out.key("T");
    out.number(trace.T);
    out.end_object();
  } else {
    out.null();
  }
  out.end_object();
}

template <class Out>
void emit_optional(Out& out, const std::optional<JsonValue>& value) {
  if (value) {
    out.value(*value);
  } else {
    out.null();
  }
}

template <class Out>
void emit_coverage(Out& out, const CoverageGrid& grid) {
  out.begin_object();
  out.key("bounds");
  out.begin_list();
  emit_lat_lon(out, grid.south_west);
  emit_lat_lon(out, grid.north_east);
  out.end_list();
  out.key("nx");
  out.number(static_cast<double>(grid.nx));
  out.key("ny");
  out.number(static_cast<double>(grid.ny));
  out.key("counts");
  out.begin_list();
  for (std::uint32_t c : grid.counts) out.number(c);
  out.end_list();
  out.end_object();
}

template <class Out>
void emit_plan_answer(Plan& plan, Out& out) {
  std::optional<CoverageGrid> coverage;
  if (plan.mission_type == "grid") coverage = count_coverage(plan);

  double wind_factor = 1.0;
  if (const JsonValue* wind = plan.stats.find(stats_key::wind_factor)) {
    if (wind->is_number()) wind_factor = wind->number;
    if (wind->is_flag()) wind_factor = wind->flag ? 1.0 : 0.0;
  }
  const double battery_s = plan.params.battery_minutes * 60.0;

  out.begin_object();
  out.key("type");
  out.text(plan.mission_type);
  out.key("stats");
  out.value(plan.stats);
  out.key("warnings");
  out.begin_list();
  for (const std::string& w : plan.warnings) out.text(w);
  out.end_list();
  out.key("missions");
  out.begin_list();
  for (const Mission& m : plan.missions) emit_mission(out, plan, m, wind_factor, battery_s);
  out.end_list();
  out.key("coverage");
  if (coverage) {
    emit_coverage(out, *coverage);
  } else {
    out.null();
  }

  out.key("scene");
  out.begin_object();
  out.key("type");
  out.text(plan.mission_type);
  out.key("takeoff");
  if (plan.takeoff) {
    out.begin_list();
    out.number(plan.takeoff->x);
    out.number(plan.takeoff->y);
    out.end_list();
  } else {
    out.null();
  }
  out.key("polygon");
  if (plan.outline.empty()) {
    out.null();
  } else {
    out.begin_list();
    for (const GroundPoint& p : plan.outline) {
      out.begin_list();
      out.rounded(p.x, 2);
      out.rounded(p.y, 2);
      out.end_list();
    }
    out.end_list();
  }
  out.key("poi");
  emit_optional(out, plan.poi);
  out.key("facade");
  emit_optional(out, plan.facade);
  out.end_object();

  out.key("resume");
  emit_optional(out, plan.resume);
  out.key("camera");
  out.value(plan.camera);
  out.key("video");
  emit_optional(out, plan.video);
  out.key("takeoff_assumed");
  out.flag(plan.takeoff_assumed);
  out.key("groups");
  emit_groups(out, plan.groups);

  // A repeated plan name keeps its first position and its last groups.
  out.key("groups_by");
  std::vector<std::pair<std::string_view, std::size_t>> by_name;
  for (std::size_t i = 0; i < plan.groups_by.size(); ++i) {
    const std::string_view name = plan.groups_by[i].first;
    auto seen = std::find_if(by_name.begin(), by_name.end(),
                             [&](const auto& entry) { return entry.first == name; });
    if (seen != by_name.end()) {
      seen->second = i;
    } else {
      by_name.emplace_back(name, i);
    }
  }
  out.begin_object();
  for (const auto& [name, index] : by_name) {
    out.key(name);
    emit_groups(out, plan.groups_by[index].second);
  }
  out.end_object();

  out.key("autofix_idle");
  out.begin_list();
  for (const IdleFix& fix : plan.idle_fixes) {
    out.begin_object();
    out.key("name");
    if (fix.name) {
      out.text(*fix.name);
    } else {
      out.null();
    }
    out.key("code");
    out.text(fix.code);
    out.end_object();
  }
  out.end_list();
  out.key("takeoff_ll");
  if (plan.takeoff_ll) {
    emit_lat_lon(out, *plan.takeoff_ll);
  } else {
    out.null();
  }
  out.key("odm_options");
  out.value(build_processing_options(plan));
  out.end_object();
}

// Rough size of the answer text, so the output grows at most once or twice.
std::size_t answer_size_estimate(const Plan& plan) {
  std::size_t n = 16384 + 200 * plan.warnings.size();
  for (const Mission& m : plan.missions) {
    n += 512 + 100 * m.waypoints.size() + 220 * m.poses.size();
    if (m.photo_cameras || plan.mission_type == "grid") n += 170 * m.poses.size();
    if (m.trace) {
      n += 20 * (m.trace->t.size() + m.trace->s.size() + m.trace->hd.size() +
                 m.trace->pt.size() + m.trace->ph.size());
    }
  }
  return n;
}

}  // namespace

JsonValue build_groups_json(std::span<const LineGroup> groups) {
  JsonTreeOut out;
  emit_groups(out, groups);
  return out.take();
}

JsonValue build_footprint_polygon(double x, double y, double heading, double height,
                                  double gimbal_pitch, const LocalOrigin& origin,
                                  const CameraSpec& camera) {
  JsonTreeOut out;
  emit_footprint(out, PhotoPose{x, y, height, heading, gimbal_pitch}, origin, camera);
  return out.take();
}

void write_plan_json(Plan& plan, std::string& out) {
  out.reserve(out.size() + answer_size_estimate(plan));
  JsonTextOut text(out);
  emit_plan_answer(plan, text);
}

JsonValue plan_to_json(Plan& plan) {
  JsonTreeOut tree;
  emit_plan_answer(plan, tree);
  return tree.take();
}

// ---------------------------------------------------------------------------
// Summaries

namespace {

const JsonValue kNoValue;

// The first entry named `key`, or nullptr (also for a value that is no object).
const JsonValue* entry_of(const JsonValue& object, std::string_view key) {
  return object.find(key);
}

// Numbers read leniently: a number is itself, true is 1, all else 0.
double number_of(const JsonValue* value) {
  if (value == nullptr) return 0.0;
  if (value->is_number()) return value->number;
  if (value->is_flag() && value->flag) return 1.0;
  return 0.0;
}

double number_at(const JsonValue& object, std::string_view key) {
  return number_of(entry_of(object, key));
}

std::string text_of(const JsonValue* value) {
  if (value == nullptr) return {};
  if (value->is_text()) return value->text;
  if (value->is_number()) return format_float_plain(value->number);
  return {};
}

std::string text_at(const JsonValue& object, std::string_view key) {
  return text_of(entry_of(object, key));
}

bool truthy(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::Null: return false;
    case JsonKind::Flag: return value.flag;
    case JsonKind::Number: return value.number != 0.0;  // NaN is true
    case JsonKind::Text: return !value.text.empty();
    case JsonKind::List: return !value.items.empty();
    case JsonKind::Object: return !value.entries.empty();
  }
  return false;
}

// The i-th item of a list value, or nullptr.
const JsonValue* item_of(const JsonValue& list, std::size_t i) {
  if (!list.is_list() || i >= list.items.size()) return nullptr;
  return &list.items[i];
}

// A line built piece by piece: fixed texts, numbers in the line's forms.
class Line {
 public:
  explicit Line(std::string_view start = {}) : text_(start) {}
  Line& operator<<(std::string_view s) {
    text_ += s;
    return *this;
  }
  Line& fixed(double x, int decimals) {
    append_fixed(text_, x, decimals);
    return *this;
  }
  Line& plain(double x) {
    text_ += format_float_plain(x);
    return *this;
  }
  Line& count(std::int64_t n, int width = 0) {
    append_count(text_, n, width);
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

class Lines {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  void add(Line& line) { lines_.push_back(line.take()); }
  void add(Line&& line) { lines_.push_back(line.take()); }
  void add_all(std::vector<std::string> more) {
    for (std::string& line : more) lines_.push_back(std::move(line));
  }
  std::vector<std::string>& all() { return lines_; }
  std::string join() const {
    std::string out;
    std::size_t size = 0;
    for (const std::string& line : lines_) size += line.size() + 1;
    out.reserve(size);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

const std::string kRule46(46, '=');
const std::string kDash46(46, '-');

Line camera_line(const Plan& plan) {
  const CameraSpec* camera = plan.footprint.camera;
  Line line("Camera          : ");
  if (camera == nullptr) return std::move(line << " () - select  in DJI Fly");
  line << camera->name << " (" << camera->desc << ") - select " << camera->zoom << " in DJI Fly";
  return line;
}

void add_warnings(Lines& lines, const Plan& plan) {
  lines.add("Warnings:");
  lines.add_all(warnings_to_text_lines(plan.warnings));
}

void add_area_map_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  lines.add(Line("Area            : ").fixed(number_at(s, stats_key::area_ha), 2) << " ha");
  Line height("Flight height   : ");
  height.fixed(number_at(s, stats_key::altitude_m), 1) << " m above home point";
  if (entry_of(s, stats_key::height_range) != nullptr) {
    height << " | above home point: " << text_at(s, stats_key::height_range)
           << ", above sea level: " << text_at(s, stats_key::asl_range);
  } else {
    height << " (held above the home point; turn terrain following on to keep ground clearance)";
  }
  lines.add(height);
  lines.add(Line("GSD             : ").fixed(number_at(s, stats_key::gsd_cm), 2)
            << " cm/px    Footprint: " << text_at(s, stats_key::footprint_m)
            << " m (across \u00d7 along)");
  lines.add((Line("Pattern         : ") << text_at(s, stats_key::pattern) << ", course ")
                .fixed(number_at(s, stats_key::course_deg), 0)
            << "\u00b0, gimbal " << format_fixed(plan.params.gimbal_pitch, 0) << "\u00b0, heading "
            << plan.params.heading_mode);
  lines.add(Line("Spacing         : lines ").fixed(number_at(s, stats_key::line_spacing_m), 1)
            << " m, photos " << format_fixed(number_at(s, stats_key::photo_spacing_m), 1) << " m");
  lines.add((Line("Capture         : ") << plan.params.capture_mode << ", ")
                .fixed(number_at(s, stats_key::speed_ms), 1)
            << " m/s, one photo every " << format_fixed(number_at(s, stats_key::photo_interval_s), 1)
            << " s");
  lines.add(Line("Shutter         : ")
            << text_at(s, stats_key::shutter_for_speed) << " s or faster (\u2264 "
            << format_float_repr(plan.params.max_blur_px) << " px blur)");
  if (entry_of(s, stats_key::side_photos) != nullptr) {
    lines.add(Line("Side-look shots : ").plain(number_at(s, stats_key::side_photos))
              << " extra photos (" << plan.params.side_sides << ") at gimbal "
              << format_fixed(number_at(s, stats_key::side_pitch), 0) << "\u00b0, every "
              << format_float_plain(number_at(s, stats_key::side_every))
              << " photo point(s), side GSD \u2248 "
              << format_fixed(number_at(s, stats_key::side_gsd_cm), 2)
              << " cm/px (aircraft yaws \u00b190\u00b0 at each)");
  }
  if (entry_of(s, stats_key::cov_ge5) != nullptr) {
    lines.add(Line("Coverage        : mean ").fixed(number_at(s, stats_key::cov_mean), 1)
              << " images/pt, \u22655 " << format_fixed(number_at(s, stats_key::cov_ge5), 0)
              << " %, \u22659 " << format_fixed(number_at(s, stats_key::cov_ge9), 0) << " %");
  }
}

void add_pano_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  lines.add(Line("Panorama        : ").fixed(number_at(s, stats_key::pano_len_m), 0)
            << " m straight path, camera faces " << format_fixed(plan.params.pano_dir, 0)
            << "\u00b0, subject " << format_fixed(number_at(s, stats_key::surface_dist_m), 0)
            << " m away, " << format_fixed(number_at(s, stats_key::altitude_m), 0)
            << " m above home");
  Line tilts;
  if (const JsonValue* detail = entry_of(s, stats_key::row_detail);
      detail != nullptr && detail->is_list()) {
    for (std::size_t i = 0; i < detail->items.size(); ++i) {
      if (i > 0) tilts << ", ";
      const JsonValue& row = detail->items[i];
      const double tilt = row.is_list() && row.items.size() >= 2 ? number_of(&row.items[1]) : 0.0;
      tilts.fixed(tilt, 0) << "\u00b0";
    }
  }
  lines.add(Line("Rows            : ").plain(number_at(s, stats_key::rows))
            << " (tilts " << tilts.take() << "), row step "
            << format_fixed(number_at(s, stats_key::row_step_deg), 1) << "\u00b0");
  lines.add(Line("Stops           : ").plain(number_at(s, stats_key::stops))
            << " every " << format_fixed(number_at(s, stats_key::stop_spacing_m), 1)
            << " m, all rows shot at each stop");
  lines.add(Line("Result          : \u2248 ")
            << text_at(s, stats_key::pano_px) << " px ("
            << format_fixed(number_at(s, stats_key::pano_mp), 0) << " MP), "
            << format_fixed(number_at(s, stats_key::surface_gsd_cm), 2) << " cm/px on the subject");
  lines.add(
      "Flight          : starts at the center point, flies to one end, then one slow sweep "
      "across (sideways)");
}

void add_orbit_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  lines.add(Line("Object          : \u00d8 ").fixed(plan.params.obj_diameter, 0)
            << " m \u00d7 " << format_fixed(plan.params.obj_height, 0) << " m high");
  lines.add(Line("Orbit           : radius ").fixed(number_at(s, stats_key::radius_m), 1)
            << " m (" << format_fixed(number_at(s, stats_key::surface_dist_m), 1)
            << " m from surface), " << format_float_plain(number_at(s, stats_key::rings))
            << " rings \u00d7 " << format_float_plain(number_at(s, stats_key::photos_per_ring))
            << " photos (" << format_fixed(number_at(s, stats_key::angle_step), 1) << "\u00b0 step)");
  Line rings("Rings (h/pitch) : ");
  if (const JsonValue* detail = entry_of(s, stats_key::ring_detail);
      detail != nullptr && detail->is_list()) {
    for (std::size_t i = 0; i < detail->items.size(); ++i) {
      if (i > 0) rings << ", ";
      const JsonValue& ring = detail->items[i];
      rings.fixed(number_of(item_of(ring, 0)), 0) << " m/";
      rings.fixed(number_of(item_of(ring, 1)), 0) << "\u00b0";
    }
  }
  lines.add(rings);
  const JsonValue* cap = entry_of(s, stats_key::cap);
  lines.add(Line("Surface GSD     : ").fixed(number_at(s, stats_key::surface_gsd_cm), 2)
            << " cm/px" << (cap != nullptr && truthy(*cap) ? "  + nadir top cap" : ""));
}

void add_footprint_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  std::int64_t rings = saturate_to_int64(number_at(s, stats_key::rings));
  if (rings > std::numeric_limits<std::int64_t>::min()) rings -= 1;  // the nadir is no ring
  lines.add(Line("Hi-res footprint: ").fixed(number_at(s, stats_key::altitude_m), 0)
            << " m above home, nadir + " << count_text(rings)
            << " ring(s) up to " << format_fixed(number_at(s, stats_key::top_deg), 0) << "\u00b0, "
            << text_at(s, stats_key::reach));
  Line detail_line("Rings (tilt/photos): ");
  if (const JsonValue* detail = entry_of(s, stats_key::ring_detail);
      detail != nullptr && detail->is_list()) {
    for (std::size_t i = 0; i < detail->items.size(); ++i) {
      if (i > 0) detail_line << ", ";
      const JsonValue& ring = detail->items[i];
      detail_line.fixed(number_of(item_of(ring, 0)), 0) << "\u00b0/";
      detail_line.count(saturate_to_int64(number_of(item_of(ring, 1))));
    }
  }
  lines.add(detail_line);
  lines.add(Line("Nadir GSD       : ").fixed(number_at(s, stats_key::gsd_cm), 2)
            << " cm/px, ring step " << format_fixed(number_at(s, stats_key::row_step_deg), 1)
            << "\u00b0, " << format_float_plain(number_at(s, stats_key::stops))
            << " yaw positions on a " << format_fixed(number_at(s, stats_key::spot_m), 1)
            << " m circle");
}

void add_facade_section(Lines& lines, const Plan& plan) {
  const JsonValue& s = plan.stats;
  lines.add(Line("Facade          : ").fixed(number_at(s, stats_key::wall_length_m), 0)
            << " m long, " << format_fixed(plan.params.facade_base, 0) << "\u2013"
            << format_fixed(plan.params.facade_top, 0) << " m high, "
            << format_fixed(number_at(s, stats_key::surface_dist_m), 0) << " m away");
  lines.add(Line("Rows            : ").plain(number_at(s, stats_key::rows))
            << " \u00d7 " << format_float_plain(number_at(s, stats_key::photos_per_row))
            << " photos, gimbal " << format_fixed(plan.params.facade_pitch, 0) << "\u00b0");
  lines.add(Line("Surface GSD     : ").fixed(number_at(s, stats_key::surface_gsd_cm), 2)
            << " cm/px");
}

void add_camera_block(Lines& lines, const Plan& plan) {
  const JsonValue& camera = plan.camera;
  if (!truthy(camera) || entry_of(camera, "error") != nullptr) return;
  lines.add("");
  lines.add("Camera settings (set these in DJI Fly - waypoint files cannot carry exposure):");
  lines.add(Line("  Mode ") << text_at(camera, "mode") << ", " << text_at(camera, "shutter")
                            << ", " << text_at(camera, "aperture") << ", ISO "
                            << format_float_plain(number_at(camera, "iso")) << " ("
                            << text_at(camera, "light") << " light), ND: " << text_at(camera, "nd"));
  lines.add(Line("  WB ") << text_at(camera, "wb") << ", focus: " << text_at(camera, "focus")
                          << " (hyperfocal " << format_fixed(number_at(camera, "hyperfocal_m"), 0)
                          << " m)");
  lines.add((Line("  ") << text_at(camera, "format") << ", " << text_at(camera, "resolution")
                        << ", \u2248")
                .fixed(number_at(camera, "mb_per_photo"), 0)
            << " MB/photo, min. interval " << format_fixed(number_at(camera, "min_interval_s"), 1)
            << " s");
  lines.add("");
}

std::string standard_summary(const Plan& plan) {
  const JsonValue& s = plan.stats;
  Lines lines;
  lines.add("QUORVANE - mission summary");
  lines.add(kRule46);
  lines.add(Line("Mission type    : ") << plan.mission_type);
  if (plan.resume) {
    const JsonValue& r = *plan.resume;
    lines.add(Line("RESUME          : mission ").plain(number_at(r, "mission"))
              << " from waypoint " << format_float_plain(number_at(r, "start_wp")) << " ("
              << format_float_plain(number_at(r, "photos_left")) << " photos left, straight leg "
              << format_fixed(number_at(r, "leg_m"), 0) << " m from home)");
  }
  lines.add(camera_line(plan));
  if (plan.mission_type == "grid") {
    add_area_map_section(lines, plan);
  } else if (plan.mission_type == "pano") {
    add_pano_section(lines, plan);
  } else if (plan.mission_type == "orbit") {
    add_orbit_section(lines, plan);
  } else if (plan.mission_type == "footprint") {
    add_footprint_section(lines, plan);
  } else {
    add_facade_section(lines, plan);
  }
  add_camera_block(lines, plan);
  lines.add(Line("Photos          : ").plain(number_at(s, stats_key::photos))
            << " (~" << format_fixed(number_at(s, stats_key::storage_gb_jpeg), 1) << " GB JPEG / ~"
            << format_fixed(number_at(s, stats_key::storage_gb_dng), 1) << " GB DNG)");
  lines.add(Line("Flight          : ").plain(number_at(s, stats_key::missions))
            << " mission(s)/batteries, " << format_float_plain(number_at(s, stats_key::waypoints))
            << " waypoints, " << format_fixed(number_at(s, stats_key::total_time_min), 1) << " min, "
            << format_fixed(number_at(s, stats_key::distance_km), 2) << " km, "
            << format_fixed(number_at(s, stats_key::speed_ms), 1) << " m/s");
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& m = plan.missions[i];
    lines.add((Line("  Mission ").count(count_of(i + 1), 2) << ": ")
                  .count(count_of(m.waypoints.size()))
              << " wp, " << count_text(count_of(m.poses.size()))
              << " photos, " << format_fixed(m.time_s / 60.0, 1) << " min, "
              << format_fixed(m.distance_m / 1000.0, 2) << " km");
  }
  lines.add("");
  lines.add("Before takeoff:");
  const std::string_view zoom = plan.footprint.camera ? plan.footprint.camera->zoom : "";
  lines.add(Line("  * Select ") << zoom
                                << " camera; shutter-priority or manual exposure, fast shutter.");
  lines.add(
      "  * Fixed white balance, 4:3, JPEG (DNG only if the interval allows), focus at subject "
      "distance.");
  lines.add(
      "  * HEIGHTS ARE ABOVE THE HOME (TAKEOFF) POINT: take off where you marked H, or every "
      "height shifts by the difference in ground level.");
  lines.add("  * RTH altitude above the highest obstacle; check wind, geo-zones, battery.");
  lines.add("  * Overcast or midday light keeps shadows consistent across missions.");
  lines.add("");
  add_warnings(lines, plan);
  return lines.join();
}

std::string chained_summary(const Plan& plan) {
  const JsonValue& s = plan.stats;
  Lines lines;
  lines.add("QUORVANE - chained project");
  lines.add(kRule46);
  lines.add(Line("Missions        : ").plain(number_at(s, stats_key::chain_n))
            << " flown back to back, " << format_float_plain(number_at(s, stats_key::missions))
            << " flight(s)/batteries, " << format_float_plain(number_at(s, stats_key::photos))
            << " photos, " << format_fixed(number_at(s, stats_key::total_time_min), 1) << " min, "
            << format_fixed(number_at(s, stats_key::distance_km), 2) << " km");
  lines.add("");
  for (const Plan& item : plan.plans) {
    lines.add(kDash46);
    lines.add(Line("[") << item.name << "]");
    const std::string text = write_mission_summary(item);
    std::size_t start = 0;
    for (int skipped = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (skipped < 2) {
        ++skipped;
      } else {
        lines.add(text.substr(start, end - start));
      }
      start = end + 1;
    }
  }
  std::erase_if(lines.all(), [](const std::string& line) {
    return line.starts_with("Warnings:") || line.starts_with("  ! ");
  });
  lines.add("");
  lines.add(kDash46);
  lines.add("Flights (one battery each):");
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& m = plan.missions[i];
    std::string names;
    if (m.names) {
      for (std::size_t k = 0; k < m.names->size(); ++k) {
        if (k > 0) names += ", ";
        names += (*m.names)[k];
      }
    }
    lines.add((Line("  Flight ").count(count_of(i + 1), 2) << ": " << names << " - ")
                  .count(count_of(m.waypoints.size()))
              << " wp, " << count_text(count_of(m.poses.size()))
              << " photos, " << format_fixed(m.time_s / 60.0, 1) << " min, "
              << format_fixed(m.distance_m / 1000.0, 2) << " km");
  }
  lines.add("");
  add_warnings(lines, plan);
  return lines.join();
}

}  // namespace

std::string write_mission_summary(const Plan& plan) {
  if (plan.mission_type == "chain") return chained_summary(plan);
  if (plan.mission_type == "video") return write_video_summary(plan);
  return standard_summary(plan);
}

std::string write_video_summary(const Plan& plan) {
  const JsonValue& s = plan.stats;
  const Params& p = plan.params;
  const JsonValue* video = nullptr;
  if (truthy(plan.camera)) video = entry_of(plan.camera, "video");
  const JsonValue& v = video != nullptr && video->is_object() ? *video : kNoValue;

  Lines lines;
  lines.add("QUORVANE - video waypoint shot");
  lines.add(kRule46);
  lines.add(camera_line(plan));
  lines.add(Line("Shot            : ").fixed(number_at(s, stats_key::duration_s), 0)
            << " s, " << format_fixed(number_at(s, stats_key::length_m), 0) << " m path, avg "
            << format_fixed(number_at(s, stats_key::avg_speed), 1) << " m/s, max "
            << format_fixed(number_at(s, stats_key::max_speed), 1) << " m/s, "
            << format_float_plain(number_at(s, stats_key::keyframes)) << " keyframes every "
            << format_fixed(p.vid_key_dt, 1) << " s");
  lines.add(Line("Smoothing       : path ").fixed(p.vid_tension, 2)
            << ", ease " << format_fixed(p.vid_ease, 2) << ", yaw "
            << format_fixed(p.vid_yaw_smooth, 2) << " (max " << format_fixed(p.vid_max_yaw_rate, 0)
            << "\u00b0/s), gimbal " << format_fixed(p.vid_pitch_smooth, 2) << " (max "
            << format_fixed(p.vid_max_pitch_rate, 0) << "\u00b0/s)");
  lines.add(Line("Gimbal          : ").fixed(number_at(s, stats_key::pitch_min), 0)
            << "\u00b0 \u2026 " << format_fixed(number_at(s, stats_key::pitch_max), 0) << "\u00b0");
  lines.add("");
  lines.add("Video settings (set in DJI Fly before the flight):");
  lines.add(Line("  ") << text_at(v, "res") << " / " << format_float_plain(number_at(v, "fps"))
                       << " fps, " << to_upper_full(p.vid_codec) << ", shutter "
                       << text_at(v, "shutter") << ", ISO \u2248"
                       << format_float_plain(number_at(v, "iso")) << ", ND: " << text_at(v, "nd"));
  lines.add(Line("  \u2248").fixed(number_at(v, "mb_min"), 0)
            << " MB/min -> about " << format_fixed(number_at(s, stats_key::video_gb), 1)
            << " GB for this shot");
  lines.add("  Fixed white balance, manual focus or AF-S on the subject, stabilisation as wanted.");
  lines.add("");
  lines.add(Line("Flight          : ").plain(number_at(s, stats_key::missions))
            << " mission(s), " << format_float_plain(number_at(s, stats_key::waypoints))
            << " waypoints, " << format_fixed(number_at(s, stats_key::total_time_min), 1)
            << " min incl. transit");
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& m = plan.missions[i];
    lines.add((Line("  Mission ").count(count_of(i + 1), 2) << ": ")
                  .count(count_of(m.waypoints.size()))
              << " wp, " << format_fixed(m.time_s / 60.0, 1) << " min, "
              << format_fixed(m.distance_m / 1000.0, 2) << " km");
  }
  lines.add("");
  lines.add("Before takeoff:");
  lines.add("  * Keep line of sight; RC pause / RTH always overrides the mission.");
  lines.add(
      "  * HEIGHTS ARE ABOVE THE HOME (TAKEOFF) POINT: take off where you marked H, or every "
      "height shifts by the difference in ground level.");
  lines.add("  * Check obstacles along the whole spline, not only at the waypoints.");
  lines.add(
      "  * The drone yaws and tilts the gimbal by itself along the keyframes - leave the sticks "
      "alone except to abort.");
  lines.add("");
  add_warnings(lines, plan);
  return lines.join();
}

// ---------------------------------------------------------------------------
// Export bundle

namespace {

constexpr std::string_view kMissionColours[8] = {
    "ffffd43b", "ff4d9bff", "ff6be36b", "fff27ac2", "ff3bd4ff", "ff8a8aff", "ffc9a0ff", "ffffffff",
};

void append_xml_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

// "{lon:.8},{lat:.8},{height}" with the height's own decimals (-1: "0").
void append_kml_point(std::string& out, const LatLon& ll, double height, int height_decimals) {
  append_fixed_signed(out, ll.lon, 8);
  out += ',';
  append_fixed_signed(out, ll.lat, 8);
  out += ',';
  if (height_decimals < 0) {
    out += '0';
  } else {
    append_fixed_signed(out, height, height_decimals);
  }
}

}  // namespace

std::string safe_export_base_name(std::string_view base_name) {
  std::string name(base_name);
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] != '.' || name[i + 1] != '.') continue;
    std::size_t end = i;
    while (end < name.size() && name[end] == '.') name[end++] = '_';
    i = end;
  }
  return name.empty() ? std::string("survey") : name;
}

std::string mission_kmz_name(std::string_view base_name, const Mission& mission,
                             std::size_t index) {
  std::string name(base_name);
  name += "_mission_";
  append_count(name, mission.former_number.value_or(count_of(index + 1)), 2);
  if (mission.resume_start_wp && *mission.resume_start_wp != 0) {
    name += "_resume_wp";
    append_count(name, *mission.resume_start_wp, 2);
  }
  name += ".kmz";
  return name;
}

std::string build_overview_kml(const Plan& plan, std::string_view base_name) {
  const LocalOrigin origin = plan_origin(plan);
  std::string out;
  std::size_t size = 4096;
  for (const Mission& m : plan.missions) size += 400 + 40 * m.waypoints.size() + 200 * m.poses.size();
  out.reserve(size);

  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document><name>";
  append_xml_text(out, base_name);
  out += "</name>";
  out += "<Style id=\"area\"><LineStyle><color>ff0000ff</color><width>3</width></LineStyle>"
         "<PolyStyle><color>330000ff</color></PolyStyle></Style>";
  for (std::size_t i = 0; i < 8; ++i) {
    out += "<Style id=\"m";
    append_count(out, count_of(i));
    out += "\"><LineStyle><color>";
    out += kMissionColours[i];
    out += "</color><width>2</width></LineStyle><IconStyle><color>";
    out += kMissionColours[i];
    out += "</color><scale>0.4</scale><Icon><href>";
    out += kKmlIconAddress;
    out += "</href></Icon></IconStyle><LabelStyle><scale>0</scale></LabelStyle></Style>";
  }

  if (plan.outline_ll) {
    out += "<Placemark><name>Survey area</name><styleUrl>#area</styleUrl><Polygon><outerBoundaryIs>"
           "<LinearRing><coordinates>";
    const std::vector<LatLon>& ring = *plan.outline_ll;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      if (i > 0) out += ' ';
      append_kml_point(out, ring[i], 0, -1);
    }
    if (!ring.empty()) {
      out += ' ';
      append_kml_point(out, ring.front(), 0, -1);
    }
    out += "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
  }
  if (plan.poi_ll) {
    out += "<Placemark><name>POI</name><Point><coordinates>";
    append_kml_point(out, *plan.poi_ll, 0, -1);
    out += "</coordinates></Point></Placemark>";
  }
  if (plan.facade) {
    const JsonValue* points = plan.facade->find("pts");
    if (points != nullptr && points->is_list()) {
      out += "<Placemark><name>Facade</name><styleUrl>#area</styleUrl><LineString><coordinates>";
      for (std::size_t i = 0; i < points->items.size(); ++i) {
        if (i > 0) out += ' ';
        const JsonValue& p = points->items[i];
        const double x = number_of(item_of(p, 0));
        const double y = number_of(item_of(p, 1));
        append_kml_point(out, to_lat_lon(origin, x, y), 0, -1);
      }
      out += "</coordinates></LineString></Placemark>";
    }
  }
  if (plan.takeoff_ll) {
    out += "<Placemark><name>Takeoff</name><Point><coordinates>";
    append_kml_point(out, *plan.takeoff_ll, 0, -1);
    out += "</coordinates></Point></Placemark>";
  }

  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& m = plan.missions[i];
    std::string style = "#m";
    append_count(style, count_of(i % 8));
    out += "<Folder><name>Mission ";
    append_count(out, count_of(i + 1));
    out += " \u00b7 ";
    append_fixed(out, m.time_s / 60.0, 1);
    out += " min \u00b7 ";
    append_count(out, count_of(m.poses.size()));
    out += " photos</name><Placemark><name>Flight path</name><styleUrl>";
    out += style;
    out += "</styleUrl><LineString><altitudeMode>relativeToGround</altitudeMode><coordinates>";
    for (std::size_t k = 0; k < m.waypoints.size(); ++k) {
      if (k > 0) out += ' ';
      const Waypoint& w = m.waypoints[k];
      append_kml_point(out, {w.lat, w.lon}, w.z, 1);
    }
    out += "</coordinates></LineString></Placemark><Folder><name>Photo positions</name>";
    for (std::size_t j = 0; j < m.poses.size(); ++j) {
      const PhotoPose& pose = m.poses[j];
      out += "<Placemark><name>";
      append_count(out, count_of(j + 1));
      out += "</name><styleUrl>";
      out += style;
      out += "</styleUrl><Point><altitudeMode>relativeToGround</altitudeMode><coordinates>";
      append_kml_point(out, to_lat_lon(origin, pose.x, pose.y), pose.z, 1);
      out += "</coordinates></Point></Placemark>";
    }
    out += "</Folder></Folder>";
  }
  out += "</Document></kml>";
  return out;
}

std::string build_processing_options_file(const Plan& plan) {
  JsonValue options = build_processing_options(plan);
  JsonValue list = JsonValue::list();
  if (JsonValue* balanced = options.find("balanced"); balanced != nullptr && balanced->is_object()) {
    for (auto& [name, value] : balanced->entries) {
      list.items.push_back(
          JsonValue::object({{"name", JsonValue::str(name)}, {"value", std::move(value)}}));
    }
  }
  std::string out;
  write_json_pretty(list, out, 0);
  return out;
}

std::expected<std::string, std::string> build_export_bundle(const Plan& plan, std::string_view base_name,
                                                            const MissionTemplate& mission_template,
                                                            std::int64_t now_ms) {
  // The caller made the name safe already; a second check keeps every entry
  // inside the archive whatever it was handed.
  const std::string base = safe_export_base_name(base_name);
  ZipWriter writer;
  for (std::size_t i = 0; i < plan.missions.size(); ++i) {
    const Mission& mission = plan.missions[i];
    auto kmz = build_mission_kmz(plan, mission, mission_template, now_ms);
    if (!kmz) return std::unexpected(kmz.error());
    if (auto added = add_zip_entry(writer, mission_kmz_name(base, mission, i), *kmz); !added)
      return std::unexpected(added.error());
  }
  const std::pair<std::string, std::string> reports[] = {
      {base + "_overview.kml", build_overview_kml(plan, base)},
      {base + "_summary.txt", write_mission_summary(plan)},
      {base + "_webodm_options.json", build_processing_options_file(plan)},
  };
  for (const auto& [name, text] : reports) {
    if (auto added = add_zip_entry(writer, name, text); !added) return std::unexpected(added.error());
  }
  return finish_zip(std::move(writer));
}
