// Area-map planner of the grid module: outline and origin, capture-mode
// decision, detail-zone grids, advice, statistics and the steps around plan
// assembly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "grid.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

// Goes through a double, which holds whole numbers exactly up to 2^53, far beyond the zone and
// line counts it prints.
std::string whole_text(std::int64_t n) {
  std::string out;
  append_fixed(out, static_cast<double>(n), 0);
  return out;
}

// Counts waypoints, not poses: this is the figure that add_detail_zone_grids sets against
// kMaxPlanPhotoPoints.
std::int64_t count_photo_points(const std::vector<PhotoLine>& lines) {
  std::int64_t points = 0;
  for (const PhotoLine& line : lines) points += static_cast<std::int64_t>(line.waypoints.size());
  return points;
}

// A zone key that carries a value: present, not null, not an empty text.
const JsonValue* zone_value(const JsonValue& zone, std::string_view key) {
  const JsonValue* value = zone.find(key);
  // The number 0 passes as a real value here, so a zone may set gimbal_pitch to 0. Only null and
  // empty text mean that the mission's setting stays.
  if (value == nullptr || value->is_null() || (value->is_text() && value->text.empty()))
    return nullptr;
  return value;
}

// The zone's altitude factor: 1 when it is missing, no number or 0 (the
// editor's empty field); else held to the editor's range, with the editor's
// message in `said`. A factor that is not finite is refused.
std::expected<double, std::string> zone_altitude_factor(const JsonValue& zone, std::optional<std::string>& said) {
  const JsonValue* value = zone.find("alt_mult");
  if (value == nullptr) return 1.0;
  const auto converted = coerce_float(*value);
  // NaN is not equal to 0, so it passes this line and is refused by the finite check below.
  if (!converted || *converted == 0.0) return 1.0;
  const ZoneNumberRange& range = zone_altitude_factor_range();
  // Has to come before the clamp: clamp would quietly turn an infinite factor into the end of the
  // range and let NaN through unchanged.
  if (!std::isfinite(*converted)) {
    return std::unexpected("its altitude factor is " + format_figure(*converted) + ", not a number - set it within " +
                           format_figure(range.min) + " \u2013 " + format_figure(range.max) + ".");
  }
  const double held = std::clamp(*converted, range.min, range.max);
  // An exact comparison is enough, because clamp hands back its argument untouched when it lies in
  // range. `said` then stays unset and the caller adds no message.
  if (held != *converted) {
    said = range.label + ": " + format_figure(*converted) + " is outside the range " + format_figure(range.min) +
           " \u2013 " + format_figure(range.max) + " - set to " + format_figure(held) + ".";
  }
  return held;
}

// The zone's parameter record, or the first conversion error.
std::expected<Params, std::string> zone_params(const Params& params, const JsonValue& zone,
                                               std::optional<std::string>& said) {
  // Starting from a copy of the mission's record means that a key the zone leaves out keeps the
  // mission's value.
  Params zone_record = clone_params(params);
  // The first value that set_param rejects ends the work, and its error becomes the reason the
  // zone is skipped.
  for (const std::string_view key : {"front_overlap", "side_overlap", "grid_pattern", "gimbal_pitch"}) {
    if (const JsonValue* value = zone_value(zone, key)) {
      auto stored = set_param(zone_record, key, *value);
      if (!stored) return std::unexpected(stored.error());
    }
  }
  const auto multiplier = zone_altitude_factor(zone, said);
  if (!multiplier) return std::unexpected(multiplier.error());
  // The factor scales the mission's altitude and the result is held to max_agl. With altitude 100,
  // factor 1.5 and max_agl 120, `raised` is 150 and the zone gets 120. A product that is NaN falls
  // back to max_agl.
  const double raised = *multiplier * params.altitude;
  zone_record.altitude = std::isnan(raised) ? params.max_agl : smaller_or_nan(raised, params.max_agl);
  // The zone has just received an altitude of its own, so the mission's target_gsd is not handed
  // on beside it.
  zone_record.target_gsd = 0.0;
  // With an empty list and zones_only off, the record describes one plain grid and carries no
  // zones within the zone.
  zone_record.zones = "[]";
  zone_record.zones_only = false;
  return zone_record;
}

// The zone's name on its lines: a non-zero number or a non-empty text, else
// its number among the zones added.
std::string zone_label(const JsonValue& zone, std::int64_t zone_number) {
  // The fallback number counts zones added, not places in the list. If the first zone is skipped,
  // an unnamed second one is labelled "1". A name of 0 or empty text also takes this fallback.
  if (const JsonValue* name = zone.find("name")) {
    if (name->is_number() && name->number != 0.0) return coerce_str(*name);
    if (name->is_text() && !name->text.empty()) return name->text;
  }
  return whole_text(zone_number);
}

// How far a point lies outside a ring: 0 inside, else its distance to the
// nearest edge.
double distance_outside(const GroundPoint& p, std::span<const GroundPoint> ring) {
  if (point_in_ring(p, ring)) return 0.0;
  // Stays infinite for a ring without edges; zone_outside_warning asks for at least three area
  // corners before it calls this.
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const GroundPoint& a = ring[i];
    // The modulo adds the edge from the last corner back to the first, so the ring need not repeat
    // its first corner.
    const GroundPoint& b = ring[(i + 1) % ring.size()];
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    // `t` is the place on the edge closest to the point, held between its two ends. For the edge
    // (0,0)-(10,0) and the point (13,4), 130/100 is held to 1 and the distance is hypot(3,4) = 5.
    // An edge of zero length takes t = 0, which avoids dividing by zero.
    const double t = length2 > 0.0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0, 1.0) : 0.0;
    nearest = std::min(nearest, std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy)));
  }
  return nearest;
}

// Corners closer than this to the outline count as on it.
constexpr double kZoneOnOutlineM = 0.5;

// The warning for a zone that reaches outside the mission area: how far
// beyond the outline its photos fly. None for a zone inside the area.
std::optional<std::string> zone_outside_warning(std::string_view label, std::span<const GroundPoint> zone,
                                                std::span<const PhotoLine> zone_lines,
                                                std::span<const GroundPoint> area) {
  // A caller that passes no usable area gets no warning, since there is no outline to measure
  // against.
  if (area.size() < 3) return std::nullopt;
  std::size_t corners_out = 0;
  // Corners decide whether there is a warning at all; the photo positions below only decide the
  // distance it quotes.
  for (const GroundPoint& corner : zone) corners_out += distance_outside(corner, area) > kZoneOnOutlineM ? 1 : 0;
  if (corners_out == 0) return std::nullopt;
  double farthest = 0.0;
  for (const PhotoLine& line : zone_lines) {
    // Measures where photos are taken, which can differ from the zone's corners. Waypoints stand
    // in only for a line that has no poses.
    for (const PhotoPose& pose : line.poses) farthest = std::max(farthest, distance_outside({pose.x, pose.y}, area));
    if (line.poses.empty())
      for (const Waypoint& waypoint : line.waypoints)
        farthest = std::max(farthest, distance_outside({waypoint.x, waypoint.y}, area));
  }
  std::string text = "Zone '";
  text += label;
  // The wording depends on the corners: all of them out reads "lies outside", some of them reads
  // "reaches outside".
  text += corners_out == zone.size() ? "' lies outside the mission area" : "' reaches outside the mission area";
  text += ": its photos fly up to ";
  // From 1000 m on the figure is given in kilometres with one decimal: 1500 reads "1.5 km", while
  // 340 reads "340 m".
  if (farthest >= 1000.0) {
    append_fixed(text, farthest / 1000.0, 1);
    text += " km";
  } else {
    append_fixed(text, farthest, 0);
    text += " m";
  }
  text += " beyond the outline - move the zone into the area, or draw the area around it.";
  return text;
}

}  // namespace

// Appends the lines of each usable zone to `lines` and returns how many zones were added. A zone
// that can't be planned is skipped with a warning and the others go on. `lines` should already
// hold the area's own grid, because it sets both the start point and the share of the photo limit
// that is used up.
std::int64_t add_detail_zone_grids(const Params& params, const CameraSpec& camera,
                                   const LocalOrigin& origin,
                                   const std::optional<GroundPoint>& takeoff,
                                   std::vector<PhotoLine>& lines,
                                   std::vector<std::string>& warnings,
                                   std::span<const GroundPoint> area) {
  const auto parsed = parse_outside_json(params.zones.empty() ? std::string_view("[]") : params.zones);
  // Text that can't be read, or is no list, returns before `lines` is touched, so the area's own
  // grid stays even with zones_only set.
  if (!parsed || !parsed->is_list()) return 0;
  const JsonItems& zones = parsed->items;
  // Has to happen before the points are counted, so that the dropped area lines don't use up the
  // photo limit. It also makes the first zone start from the takeoff point. An empty zone list
  // leaves the area grid in place.
  if (params.zones_only && !zones.empty()) lines.clear();

  std::int64_t added = 0;
  std::int64_t planned_points = count_photo_points(lines);
  for (const JsonValue& zone : zones) {
    // An entry that is no object is not searched: it shows as "?" and is then skipped for want of
    // a polygon.
    const JsonValue* name = zone.is_object() ? zone.find("name") : nullptr;
    const std::string display = name != nullptr ? coerce_str(*name) : "?";
    auto skip = [&](const std::string& reason) {
      warnings.push_back("Zone '" + display + "' skipped: " + reason);
    };

    const JsonValue* polygon = zone.is_object() ? zone.find("polygon") : nullptr;
    if (polygon == nullptr) {
      skip("'polygon'");
      continue;
    }
    const auto points = parse_polygon_json(*polygon, PointOwner::Zone);
    if (!points) {
      skip(points.error());
      continue;
    }
    // A corner typed hundreds of kilometres off would have the zone's lines planned over all of it.
    if (auto refused = check_outline(*points, false)) {
      skip(*refused);
      continue;
    }
    std::vector<GroundPoint> outline;
    outline.reserve(points->size());
    // Zones use the mission's origin, not one of their own, so their lines share one plane with
    // the area's lines and outline.
    for (const LatLon& point : *points) outline.push_back(to_local(origin, point.lat, point.lon));
    // Drops a closing corner that repeats the first. The size check keeps a plain triangle from
    // losing a corner.
    if (outline.size() > 3 && distance_2d(outline.front(), outline.back()) < 1e-9)
      outline.pop_back();
    if (outline.size() < 3) continue;

    // Filled by zone_params when the altitude factor had to be held to its range. It is reported
    // only if the record could be built; otherwise the skip reason stands alone.
    std::optional<std::string> held;
    auto zone_record = zone_params(params, zone, held);
    if (!zone_record) {
      skip(zone_record.error());
      continue;
    }
    if (held) warnings.push_back("Zone '" + display + "': " + *held);
    // Collects the remarks of the footprint and speed checks and is not read again, so they don't
    // reach the plan's warnings once per zone. Remarks from generate_grid_lines do go to the real
    // list.
    std::vector<std::string> dropped;
    GridFootprint footprint = compute_grid_footprint(*zone_record, camera, dropped);
    const double speed = check_grid_capture_speed(*zone_record, footprint, dropped).capture;

    // A zone starts from the last waypoint laid so far, which links it to the area grid or to the
    // zone before it. The takeoff point serves only when there is no such waypoint.
    std::optional<GroundPoint> start = takeoff;
    if (!lines.empty() && !lines.back().waypoints.empty())
      start = GroundPoint{lines.back().waypoints.back().x, lines.back().waypoints.back().y};

    // The last argument is what the area and the earlier zones have left of the limit. With 3000
    // points already planned, this zone is given kMaxPlanPhotoPoints - 3000.
    auto generated = generate_grid_lines(outline, *zone_record, footprint, start, warnings, speed,
                                         kMaxPlanPhotoPoints - planned_points);
    if (!generated) {
      skip(generated.error());
      continue;
    }
    // `added` rises only at the end of a successful pass, so the groups run z1, z2 and so on
    // without gaps for skipped zones.
    const std::string group_id = "z" + whole_text(added + 1);
    const std::string own_label = zone_label(zone, added + 1);
    // Has to run before the loop below, which moves the lines out of `generated`.
    if (auto outside = zone_outside_warning(own_label, outline, generated->lines, area))
      warnings.push_back(std::move(*outside));
    const std::string label = "Zone \xC2\xB7 " + own_label;
    for (PhotoLine& line : generated->lines) {
      line.group_id = group_id;
      line.label = label;
      // Counted before the move, because the waypoints of a moved-from line can no longer be
      // relied on.
      planned_points += static_cast<std::int64_t>(line.waypoints.size());
      lines.push_back(std::move(line));
    }
    ++added;
  }
  if (added > 0)
    warnings.push_back(whole_text(added) +
                       " detail zone(s) added with their own overlap / pattern settings.");
  return added;
}

namespace {

// The drawn outline without a last corner that repeats the first.
std::span<const LatLon> outline_ring(std::span<const LatLon> outline_ll) {
  std::size_t kept = outline_ll.size();
  // The tolerance is in degrees: 1e-9 of latitude is about a tenth of a millimetre. An outline of
  // three points is left as it is.
  if (kept > 3 && accurate_length(outline_ll.front().lat - outline_ll.back().lat,
                                 outline_ll.front().lon - outline_ll.back().lon) < 1e-9)
    --kept;
  // The result is a view into the caller's points, so it is valid only as long as they are.
  return outline_ll.first(kept);
}

// The plane about the ring's mean point.
LocalOrigin ring_origin(std::span<const LatLon> ring) {
  // Expects a ring that is not empty, because the sums are divided by its size, and one without
  // the repeated closing corner, which would count twice and pull the mean towards it.
  std::vector<double> lats, lons;
  lats.reserve(ring.size());
  lons.reserve(ring.size());
  for (const LatLon& point : ring) {
    lats.push_back(point.lat);
    lons.push_back(point.lon);
  }
  const double count = static_cast<double>(ring.size());
  // Longitudes wrap around, so they can't share the plain mean used for latitudes: 179 and -179
  // would average to 0, on the far side of the globe.
  return make_local_origin(sum_compensated(lats) / count, mean_longitude(lons));
}

// Continuous capture below 1 m/s blurs or skips photos: the copy the grid is
// planned with is switched to stop and shoot, so the caller's record keeps its mode.
Params capture_params(const Params& params, const GridFootprint& footprint,
                      std::vector<std::string>& warnings) {
  Params in_use = clone_params(params);
  if (params.capture_mode == "stop") return in_use;
  const GridSpeedLimits limits = grid_speed_limits(params, footprint);
  // Written as a negated "less than" so that a NaN limit leaves the mode alone. A limit of exactly
  // 1 m/s also stays continuous.
  if (!(smaller_or_nan(limits.interval_speed, limits.blur_speed) < 1.0)) return in_use;
  std::string reason;
  // The tighter limit supplies the reason. With 0.7 m/s for blur and 2.0 for the interval, the
  // shutter is named; on a tie it is the camera's interval.
  if (limits.blur_speed < limits.interval_speed) {
    reason = "the shutter " + format_shutter_time(params.shutter_denom) + " allows only " +
             format_fixed(limits.blur_speed, 1) + " m/s without blur";
  } else {
    std::string format = to_upper_full(params.photo_format);
    // Underscores turn into plus signs for display, so a value of the form a_b reads "A+B".
    for (char& c : format)
      if (c == '_') c = '+';
    reason = "the camera needs " + format_fixed(limits.needed_interval_s, 1) +
             " s per photo (" + format + ") - only " + format_fixed(limits.interval_speed, 1) +
             " m/s at " + format_fixed(footprint.photo_spacing, 1) + " m spacing";
  }
  warnings.push_back("Continuous capture is impossible here: " + reason +
                     ", below DJI Fly's 1 m/s minimum - planned as stop & shoot so every "
                     "photo is taken. A faster shutter, JPEG only, lower overlap or more "
                     "height allow continuous.");
  in_use.capture_mode = "stop";
  return in_use;
}

// Advice on the heading and the gimbal for the pattern the lines were laid in.
void add_pattern_advice(const Params& in_use, const std::string& pattern, bool has_lines,
                        std::vector<std::string>& warnings) {
  // Both tests in this function split at -80 degrees: this advice needs a pitch at or below it,
  // the one-sided facade advice a pitch above it, so a plan never gets both.
  if (in_use.heading_mode != "follow" && !in_use.side_shots && !pattern.starts_with("oblique") &&
      in_use.gimbal_pitch <= -80.0 && in_use.head_ack != "1" && has_lines) {
    std::string message =
        "Fixed heading: every second line is flown backwards and the hops between lines "
        "sideways. Obstacle sensing brakes far more often then (false 'Obstacle detected' stops, "
        "mostly at low height). For nadir photos the heading does not matter - fly nose first? ";
    message += kMarkerOpen;
    // Names two settings, and either one silences this advice on the next run: heading_mode
    // "follow" and head_ack "1" each fail the condition above.
    message += "pick:cap:h=heading_mode:follow;k=head_ack:1";
    message += kMarkerClose;
    warnings.push_back(std::move(message));
  }
  if (pattern == "single" && in_use.gimbal_pitch > -80.0)
    warnings.push_back(
        "Oblique gimbal on a single grid leaves one-sided facades - use crosshatch or oblique 4/5.");
}

// Call it once the zones are in: `line_count` covers area and zone lines together, while the
// footprint, course and pattern describe the area's own grid.
JsonValue area_grid_stats(const std::vector<GroundPoint>& outline, const GridFootprint& footprint,
                          const GridLinesResult& generated, const GridCaptureSpeed& speed,
                          std::size_t line_count, std::int64_t zones) {
  JsonValue stats = JsonValue::object();
  stats.entries.reserve(16);
  // Square metres to hectares: 25000 becomes 2.5. This is the drawn outline only; zones don't add
  // to it.
  json_set_key(stats, stats_key::area_ha, JsonValue::num(ring_area(outline) / 10000.0));
  json_set_key(stats, stats_key::altitude_m, JsonValue::num(footprint.altitude));
  // Metres to centimetres per pixel: 0.025 becomes 2.5.
  json_set_key(stats, stats_key::gsd_cm, JsonValue::num(footprint.gsd * 100.0));
  json_set_key(stats, stats_key::footprint_m,
               JsonValue::str(format_fixed(footprint.footprint_across, 0) + " \xC3\x97 " +
                              format_fixed(footprint.footprint_along, 0)));
  json_set_key(stats, stats_key::line_spacing_m, JsonValue::num(footprint.line_spacing));
  json_set_key(stats, stats_key::photo_spacing_m, JsonValue::num(footprint.photo_spacing));
  json_set_key(stats, stats_key::course_deg, JsonValue::num(generated.course));
  json_set_key(stats, stats_key::max_speed_blur_ms, JsonValue::num(speed.blur_limited));
  json_set_key(stats, stats_key::lines, JsonValue::num(static_cast<double>(line_count)));
  json_set_key(stats, stats_key::pattern, JsonValue::str(generated.pattern));
  json_set_key(stats, stats_key::zones, JsonValue::num(static_cast<double>(zones)));
  return stats;
}

// Wind along each line: the battery margin it costs and the lines the drone
// cannot fly against it.
void add_wind_advice(const Params& in_use, const std::vector<PhotoLine>& lines, double capture_speed,
                     JsonValue& stats, std::vector<std::string>& warnings) {
  // Above the rating nothing is flown, whatever the direction.
  if (!(wind_is_counted(in_use) && !lines.empty())) {
    // The rated-wind warning is still given when there is nothing to analyse, but the stats then
    // get neither wind_factor nor wind_bad. Readers of the stats must expect both keys to be
    // absent.
    if (auto gale = rated_wind_warning(in_use)) warnings.push_back(std::move(*gale));
    return;
  }
  const WindLineStats wind = analyse_wind_per_line(lines, capture_speed, in_use);
  const double factor = wind_factor_of(wind);
  json_set_key(stats, stats_key::wind_factor, JsonValue::num(factor));
  const DroneSpec& drone = find_drone(in_use.drone);
  if (auto gale = rated_wind_warning(in_use)) warnings.push_back(std::move(*gale));
  if (auto margin = wind_margin_warning(in_use, factor)) warnings.push_back(std::move(*margin));
  // Written even when it is 0, so a present key means that the lines were analysed.
  json_set_key(stats, stats_key::wind_bad, JsonValue::num(static_cast<double>(wind.bad_lines)));
  if (wind.bad_lines > 0) {
    warnings.push_back(add_fix_marker(whole_text(wind.bad_lines) +
                                          " line(s) need an airspeed above " +
                                          format_fixed(drone.air_max, 0) +
                                          " m/s against the wind (" + std::string(drone.name) +
                                          ") - not safely flyable; change course or wait.",
                                      "wind"));
  }
}

}  // namespace

// First half of the planning: it returns the plan record and the loose lines, and plan_area_grid
// then has them assembled. `params` is changed in place when side shots meet timed capture,
// whereas the switch to stop and shoot touches only the copy stored in the plan.
std::expected<AreaGridDraft, std::string> draft_area_grid(std::span<const LatLon> outline_ll,
                                                          Params& params,
                                                          const TakeoffPoint& takeoff) {
  std::vector<std::string> warnings;
  // Runs ahead of every check, so the caller's record keeps the changed mode even if the outline
  // is then refused.
  if (params.side_shots && params.capture_mode == "timed") {
    params.capture_mode = "distance";
    warnings.push_back(
        "Side-look shots use distance-triggered nadir photos between the side stops - capture "
        "mode set to Distance.");
  }

  if (outline_ll.size() < 3) return std::unexpected(std::string("Draw an area with at least 3 points."));
  // The closing corner has to go before the origin is taken, as the mean point is built from these
  // corners.
  const std::span<const LatLon> ring = outline_ring(outline_ll);
  const LocalOrigin origin = ring_origin(ring);
  std::vector<GroundPoint> outline;
  outline.reserve(ring.size());
  for (const LatLon& point : ring) outline.push_back(to_local(origin, point.lat, point.lon));

  const CameraSpec& camera = camera_for_params(params, warnings);
  // Worked out from `params`, because capture_params needs the footprint to decide the mode. It is
  // not computed again after a switch to stop.
  GridFootprint footprint = compute_grid_footprint(params, camera, warnings);

  std::optional<GroundPoint> takeoff_local;
  if (takeoff.present) takeoff_local = to_local(origin, takeoff.lat, takeoff.lon);

  Params in_use = capture_params(params, footprint, warnings);
  // Uses the copy, so the speed fits the mode that will be flown and not the one asked for.
  const GridCaptureSpeed speed = check_grid_capture_speed(in_use, footprint, warnings);

  // An entry point given in the settings wins over the takeoff point. It steers the area grid
  // only; the zones are handed the takeoff point instead.
  std::optional<GroundPoint> start = parse_lat_lon_text(in_use.entry, origin);
  if (!start) start = takeoff_local;

  auto generated =
      generate_grid_lines(outline, in_use, footprint, start, warnings, speed.capture);
  if (!generated) return std::unexpected(generated.error());
  // Only the lines are moved out; the pattern and course left in `generated` are still read below.
  std::vector<PhotoLine> lines = std::move(generated->lines);

  const std::int64_t zones =
      add_detail_zone_grids(in_use, camera, origin, takeoff_local, lines, warnings, outline);
  // Takes the pattern the generator reports. `lines` can be empty here when zones_only removed the
  // area grid and no zone could be planned.
  add_pattern_advice(in_use, generated->pattern, !lines.empty(), warnings);
  JsonValue stats = area_grid_stats(outline, footprint, *generated, speed, lines.size(), zones);
  add_wind_advice(in_use, lines, speed.capture, stats, warnings);

  // Read now, because in_use is moved into the plan two lines further down.
  const bool stop = in_use.capture_mode == "stop";
  AreaGridDraft draft;
  draft.plan = new_plan("grid", std::move(in_use), origin, footprint);
  // From here on the local records are emptied one by one, so new warnings or stats have to be
  // added above this point.
  draft.plan.warnings = std::move(warnings);
  draft.plan.stats = std::move(stats);
  draft.plan.takeoff = takeoff_local;
  if (takeoff.present) draft.plan.takeoff_ll = LatLon{takeoff.lat, takeoff.lon};
  draft.plan.outline = std::move(outline);
  // A real copy: `ring` only looks into the caller's outline, and the plan may outlive that.
  draft.plan.outline_ll = std::vector<LatLon>(ring.begin(), ring.end());
  draft.lines = std::move(lines);
  draft.capture_speed = speed.capture;
  draft.stop = stop;
  return draft;
}

// Completes the stats after assembly, since the side photos can only be counted in the finished
// missions. `capture_speed` must be above zero because it is divided by.
void finish_area_grid(Plan& finished, const GridFootprint& footprint, double capture_speed) {
  const Params& params = finished.params;
  if (footprint.side_look) {
    const SideLookConfig& side = *footprint.side_look;
    std::int64_t side_photos = 0;
    for (const Mission& mission : finished.missions)
      for (const Waypoint& waypoint : mission.waypoints)
        if (waypoint.side && waypoint.side->side_stop)
          side_photos += static_cast<std::int64_t>(waypoint.side->side_stop->shots.size());
    json_set_key(finished.stats, stats_key::side_photos, JsonValue::num(static_cast<double>(side_photos)));
    json_set_key(finished.stats, stats_key::side_every, JsonValue::num(static_cast<double>(side.side_every)));
    json_set_key(finished.stats, stats_key::side_gsd_cm, JsonValue::num(side.side_gsd * 100.0));
    json_set_key(finished.stats, stats_key::side_pitch, JsonValue::num(side.pitch));
    // A missing reach is stored as 0, so that figure can also mean that no reach was available.
    json_set_key(finished.stats, stats_key::side_reach_m, JsonValue::num(side.reach.value_or(0.0)));

    if (side.pitch > -10.0) {
      finished.warnings.push_back(
          "Side pitch " + format_fixed(side.pitch, 0) +
          "\xC2\xB0 looks (nearly) at the horizon: the image contains sky and far ground; GSD "
          "shown is for a 250 m subject distance at most. Best for facades/cliffs at the edge of "
          "the area.");
    }
    if (side.reach && *side.reach > 2.5 * footprint.line_spacing) {
      finished.warnings.push_back("Side shots look " + format_fixed(*side.reach, 0) +
                                  " m sideways - far beyond the " +
                                  format_fixed(footprint.line_spacing, 0) +
                                  " m line spacing; consider a steeper side pitch.");
    }
    // The notice appears only when the setting is 0 and the spacing of side shots was worked out;
    // someone who typed a number already knows it.
    if (side.side_every > 1 && params.side_every == 0) {
      finished.warnings.push_back("Side shots every " + whole_text(side.side_every) +
                                  " photo points (side images cover " +
                                  format_fixed(side.side_spacing, 1) + " m along the track).");
    }
  }
  // Seconds between photos: 20 m spacing at 5 m/s gives 4.
  json_set_key(finished.stats, stats_key::photo_interval_s,
               JsonValue::num(footprint.photo_spacing / capture_speed));
  // The blur allowance in pixels times the ground size of a pixel is how far the drone may move
  // during one exposure. At 10 m/s with 1 px of 0.03 m, 10 / 0.03 = 333.3 rounds up to 334, so
  // rounding favours the shorter exposure.
  const double denominator = std::ceil(capture_speed / (params.max_blur_px * footprint.gsd));
  json_set_key(finished.stats, stats_key::shutter_for_speed,
               JsonValue::str(format_shutter_time(denominator)));
  finished.footprint = footprint;
}

std::expected<Plan, std::string> plan_area_grid(std::span<const LatLon> outline, Params& params,
                                                const TakeoffPoint& takeoff) {
  auto draft = draft_area_grid(outline, params, takeoff);
  if (!draft) return std::unexpected(draft.error());
  // Copied first, because the next statement moves the plan, footprint included, out of the draft.
  // The speed and stop flag are plain values and stay readable.
  const GridFootprint footprint = draft->plan.footprint;
  Plan finished = assemble_plan(std::move(draft->plan), std::move(draft->lines),
                                draft->capture_speed, draft->stop);
  finish_area_grid(finished, footprint, draft->capture_speed);
  return finished;
}
