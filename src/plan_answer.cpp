// The plan answer the web page draws, written straight from the plan.
#include "export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "out.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

// The fixed text of units * 10^-decimals without trailing zeros, when it has
// at most 15 significant digits; false (nothing written) otherwise.
bool append_short_decimal(std::string& out, double units, int decimals) {
  // This must return before the digit loops: zero stays divisible by 10, so the loop that strips
  // zeros would never end. Negative zero also compares equal to 0.0, so its sign is dropped.
  if (units == 0.0) {  // also a negative number rounded to zero
    out += '0';
    return true;
  }
  const auto magnitude = static_cast<std::uint64_t>(std::fabs(units));  // whole and below 2^52
  int significant = 0;
  // Works on a copy, because the write below needs the full magnitude. For 1234500 the first loop
  // leaves 12345 and the second counts 5 digits.
  std::uint64_t rest = magnitude;
  while (rest % 10 == 0) rest /= 10;  // zeros at the end are not significant
  for (; rest > 0; rest /= 10) ++significant;
  // Decided before the first character is appended, so the caller can go on to its other way with
  // the output unchanged.
  if (significant > 15) return false;
  if (units < 0.0) out += '-';
  write_json_decimal(magnitude, decimals, out);
  return true;
}

// The text that writing round_to_decimals(x, decimals) gives, without the
// read-back and second conversion: a fixed text of at most 15 significant
// digits names exactly one double, whose shortest text is that fixed text
// without trailing zeros. Longer texts take the long way.
void append_rounded_number(std::string& out, double x, int decimals) {
  // NaN and the infinities have no digits to round, so they skip all the decimal work below.
  if (!std::isfinite(x)) {
    write_json_number(x, out);
    return;
  }
  // The quick way, taken when the scaled value is available and short enough. Otherwise the fixed
  // text is appended first and then trimmed in place.
  const auto units = decimal_units(x, decimals);
  if (units && append_short_decimal(out, *units, decimals)) return;
  const std::size_t start = out.size();
  append_fixed_signed(out, x, decimals);
  // Positions are indexes into the whole output, which may already hold text before start. For
  // "-12.500" at start 0: point is 3, first is 1 and last is 4, so the text is cut to "-12.5" with
  // 3 significant digits.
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
  // If the last nonzero digit stands before the point, the point goes too: "100.00" becomes "100".
  // Without a point, zeros at the end are part of the whole number and must stay.
  if (point != std::string::npos) out.resize(last > point ? last + 1 : point);  // trailing zeros
  // The point takes up a place in the digit span only when it lies between the first and last
  // nonzero digits. In "0.05" it lies before them, so the count is 1 and nothing is subtracted.
  const bool point_inside = point != std::string::npos && first < point && point < last;
  const std::size_t significant = last - first + 1 - (point_inside ? 1 : 0);
  // Beyond 15 digits the trimmed text may not be the shortest one for its double, so it is removed
  // and the rounded double itself is written.
  if (significant > 15) {
    out.resize(start);
    write_json_number(round_to_decimals(x, decimals), out);
  }
}

// Writes compact JSON text as the emitter goes; the separators follow from
// whether the last thing written was a finished value.
class JsonTextOut {
 public:
  // Appends to a string owned by the caller, which must outlive this object. Text already in it is
  // kept.
  explicit JsonTextOut(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_list() { open('['); }
  void end_list() { close(']'); }
  // The comma belongs before the key, not between the key and its value. Clearing the flag after
  // the colon is what keeps the value from getting one, as in {"a":1,"b":2}.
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
  // Text output only reads the value, so a temporary is written like any other and nothing is
  // moved out of it.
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
  // Writes no comma before the bracket, so an empty container comes out as [] or {}. The closed
  // container then counts as a finished value for whatever follows it.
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
  // Call this once, after each begin has met its end, as it moves the tree out and leaves this
  // object spent.
  JsonValue take() { return std::move(root_); }

  // Stores the address of the container inside its parent, not of the temporary, so later values
  // land in the tree itself.
  void begin_object() { open_.push_back(&add(JsonValue::object())); }
  void end_object() { open_.pop_back(); }
  void begin_list() { open_.push_back(&add(JsonValue::list())); }
  void end_list() { open_.pop_back(); }
  // Only remembers the name until the next value is added. The characters are copied, so the view
  // need not outlive the call.
  void key(std::string_view k) { key_.assign(k); }
  void null() { add(JsonValue::null()); }
  void flag(bool b) { add(JsonValue::boolean(b)); }
  void number(double x) { add(JsonValue::num(x)); }
  void rounded(double x, int decimals) { add(JsonValue::num(round_to_decimals(x, decimals))); }
  void text(std::string_view s) { add(json_string(s)); }
  // A kept value has to be cloned because the tree owns its nodes; the overload below takes over a
  // temporary without that copy.
  void value(const JsonValue& v) { add(clone_json_value(v)); }
  void value(JsonValue&& v) { add(std::move(v)); }

 private:
  // Puts the value where the innermost open container wants it and returns the stored node. With
  // nothing open it becomes the root, and a second value at that level would replace the first.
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
    // Appends without looking for an equal key, so callers must not give the same key twice in one
    // object.
    parent.entries.emplace_back(std::move(key_), std::move(v));
    // A moved-from string has unspecified content, so it is cleared before the next key.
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

// Seven decimals of a degree are about 1 cm on the ground, which keeps the long photo and
// footprint lists short.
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
  // A per-photo list, even an empty one, takes precedence over the camera of the whole plan.
  if (mission.photo_cameras) {
    // A list shorter than the photos draws nothing for the photos it misses.
    return i < mission.photo_cameras->size() ? (*mission.photo_cameras)[i] : nullptr;
  }
  return plan.footprint.camera;
}

// Shared by the plan's groups, the groups by name and build_groups_json, so a changed key shows up
// in all three. Counts become doubles because that is what number() takes.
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
void emit_mission(Out& out, const Plan& plan, const Mission& mission, double wind_factor) {
  const LocalOrigin origin = plan_origin(plan);
  // Keep this condition in step with the one in answer_size_estimate. When it is false the
  // footprints key is still written, with an empty list.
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
    // Goes by index so that entry i belongs to photo i. A photo without a camera gets null, which
    // keeps the list aligned with "photos" and "photos3d".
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
  // Not rounded: 90 seconds give 1.5.
  out.number(mission.time_s / 60.0);
  out.key("distance_km");
  out.number(mission.distance_m / 1000.0);
  out.key("waypoints");
  out.number(static_cast<double>(mission.waypoints.size()));
  out.key("battery_pct");
  out.number(battery_percent(mission.time_s, plan.params.battery_minutes, wind_factor));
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
  // The trace is written as parallel lists rather than one object per sample. "t" and "T" are
  // separate keys, since JSON names are case-sensitive.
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

// The key has already been written by the caller, so an absent value must still produce null or
// the object would be broken.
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
  // The counts go out as one flat list in their stored order; nx and ny are written beside them.
  for (std::uint32_t c : grid.counts) out.number(c);
  out.end_list();
  out.end_object();
}

// What the page draws besides the missions: the launch site, the outline,
// the POI and the facade line.
template <class Out>
void emit_scene(Out& out, const Plan& plan) {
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
  // An empty outline is reported as null, not as an empty list.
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
}

// A repeated plan name keeps its first position and its last groups.
template <class Out>
void emit_groups_by_name(Out& out, const Plan& plan) {
  // The views point into the names held by the plan, which stays unchanged while they are in use.
  // For names A, B, A the list ends as A with index 2 and B with index 1.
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
  // Writing starts only once the last index of each name is known, because text already written
  // cannot be replaced.
  out.begin_object();
  for (const auto& [name, index] : by_name) {
    out.key(name);
    emit_groups(out, plan.groups_by[index].second);
  }
  out.end_object();
}

template <class Out>
void emit_idle_fixes(Out& out, const Plan& plan) {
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
}

// The one place that sets the keys and their order for both outputs. Out may be either writer, and
// every key must be followed by exactly one value.
template <class Out>
void emit_plan_answer(Plan& plan, Out& out) {
  std::optional<CoverageGrid> coverage;
  if (plan.mission_type == "grid") coverage = count_coverage(plan);

  // Worked out once here and handed to each mission for its battery share.
  const double wind_factor = plan_wind_factor(plan);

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
  for (const Mission& m : plan.missions) emit_mission(out, plan, m, wind_factor);
  out.end_list();
  out.key("coverage");
  if (coverage) {
    emit_coverage(out, *coverage);
  } else {
    out.null();
  }
  out.key("scene");
  emit_scene(out, plan);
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
  out.key("groups_by");
  emit_groups_by_name(out, plan);
  out.key("autofix_idle");
  emit_idle_fixes(out, plan);
  out.key("takeoff_ll");
  if (plan.takeoff_ll) {
    emit_lat_lon(out, *plan.takeoff_ll);
  } else {
    out.null();
  }
  out.key("odm_options");
  // The result is a temporary, so the tree output moves it in while the text output just reads it.
  out.value(build_processing_options(plan));
  out.end_object();
}

// Rough size of the answer text, so the output grows at most once or twice.
std::size_t answer_size_estimate(const Plan& plan) {
  // A grid mission with 10 waypoints and 100 photos, no trace and no warnings gives 16384 + 512 +
  // 1000 + 22000 + 17000 = 56896. A low guess costs only a reallocation, not correctness.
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
  // Mind the order: the pose takes height before heading, while camera_footprint_corners is given
  // yaw before z.
  emit_footprint(out, PhotoPose{x, y, height, heading, gimbal_pitch}, origin, camera);
  return out.take();
}

void write_plan_json(Plan& plan, std::string& out) {
  // Includes the present size because the answer is appended to what the string already holds.
  out.reserve(out.size() + answer_size_estimate(plan));
  JsonTextOut text(out);
  emit_plan_answer(plan, text);
}

// Runs the same emitter as write_plan_json, for callers that need the answer as a value they can
// go on working with.
JsonValue plan_to_json(Plan& plan) {
  JsonTreeOut tree;
  emit_plan_answer(plan, tree);
  return tree.take();
}

