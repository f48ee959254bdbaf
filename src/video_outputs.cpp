// The finishing stages of a video shot: camera settings advice (focus advice
// in video_focus.cpp), the statistics and preview of the plan, the whole
// planner run, the turn-rate auto-fix and the minimum-speed advisor.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"
#include "video.h"
#include "video_common.h"

namespace {

// 2^stops for a stop count already bounded to [0, 2 * kMaxNdStops].
std::int64_t power_of_two(std::int64_t stops) { return std::int64_t{1} << stops; }

// Builds one rounded preview column: pick turns an index into a value, and the result has the same
// length and order as indices. Columns made from the same index list therefore line up row by row.
template <class Pick>
std::vector<double> column(std::span<const std::size_t> indices, Pick pick, int decimals) {
  std::vector<double> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(round_to_decimals(pick(i), decimals));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Camera settings advice

VideoCameraSettings advise_video_settings(const Params& params, const CameraSpec& camera, double fps,
                                          std::string_view resolution, std::string_view codec,
                                          double shutter_angle) {
  // The steps build on each other: the recording mode is settled first because it can lower fps,
  // fps then sets the exposure time, and that time sets the ISO, the filter, the shutter text and
  // the data rate. Moving the frame rate limit further down would leave these values describing a
  // rate that isn't recorded.
  VideoCameraSettings out;
  // A rate below one frame a second, or none at all, would make the exposure
  // time infinite.
  fps = larger_ignoring_nan(fps, 1.0);
  // A zero, negative or NaN angle falls back to 180°, and a larger one is held to 360°, where the
  // shutter is open for the whole frame.
  const double angle = shutter_angle > 0.0 ? smaller_or_nan(shutter_angle, 360.0) : 180.0;

  const VideoMode* mode = nullptr;
  for (const VideoMode& m : camera.vid_max)
    if (m.label == resolution) {
      mode = &m;
      break;
    }
  // An unknown resolution falls back to the camera's first mode with a warning. A camera that
  // lists no modes keeps the requested text, and its frame rate isn't limited below.
  if (!mode && !camera.vid_max.empty()) {
    out.warnings.push_back(concat({camera.name, " does not record ", resolution, "."}));
    mode = &camera.vid_max.front();
  }
  out.res = mode ? std::string(mode->label) : std::string(resolution);

  if (mode && fps > mode->max_fps) {
    out.warnings.push_back(concat({camera.name, " records ", out.res, " at up to ",
                                   std::to_string(saturate_to_int64(mode->max_fps)), " fps - ",
                                   format_significant(fps, 6), " fps is not available."}));
    fps = mode->max_fps;
  }
  out.fps = fps;

  const LightPreset light = resolve_scene_light(params);
  out.light = light.name;

  // The shutter is open for angle/360 of a frame: 180° at 25 fps gives 0.5 / 25 = 0.02 s, or 1/50
  // s.
  const double exposure = angle / 360.0 / fps;

  double f_num = 0.0;
  // A nonzero fixed aperture overrides the request. Otherwise the requested value, or f_min if
  // none is set, is held to the camera's range; f_min is applied last, and the comparison is
  // written so that NaN also ends up there.
  if (camera.f_fixed != 0.0) {
    f_num = camera.f_fixed;
  } else {
    double a = params.aperture > 0.0 ? params.aperture : camera.f_min;
    a = smaller_ignoring_nan(a, camera.f_max);
    f_num = a > camera.f_min ? a : camera.f_min;
  }
  out.f_num = f_num;

  // Filter stops already on the lens, limited here so that the power of two below stays in range
  // even when the stops of a further filter are added.
  const std::int64_t fitted = std::clamp<std::int64_t>(params.nd_filter, 0, kMaxNdStops);
  // The exposure equation solved for ISO: each fitted stop doubles it, each stop of light or
  // compensation halves it. At f/2.8, EV 15 and 1/50 s with no filter, 100 * 7.84 / (32768 * 0.02)
  // gives about ISO 1.2.
  const double iso = 100.0 * f_num * f_num * std::ldexp(1.0, static_cast<int>(fitted)) /
                     (std::exp2(light.ev) * exposure) * std::exp2(-params.ev_comp);

  std::int64_t stops = 0;
  if (iso < 0.8 * camera.iso_min) {
    // Counts the stops that bring the ISO up to iso_min, tolerating a quarter stop too few. For
    // ISO 1.2 and a minimum of 100, log2(100 / 1.2) is about 6.4, less 0.25 is 6.1, so 7 stops
    // (ND128) if kMaxNdStops allows. The 0.8 threshold lies about 0.32 stop below the minimum,
    // more than the tolerance, so entering this branch gives at least one stop.
    const double wanted = std::ceil(std::log2(camera.iso_min / iso) - 0.25);
    stops = saturate_to_int64(clamp_nan_to(wanted, 1.0, static_cast<double>(kMaxNdStops), kMaxNdStops));
    std::string note =
        concat({capitalize_first(light.name), " light at ", fixed(angle, 0), "° shutter (1/",
                fixed(1.0 / exposure, 0), " s) is too bright for ISO ", fixed(camera.iso_min, 0),
                ": fit an ND", std::to_string(power_of_two(stops)), " filter"});
    // The advised filter comes on top of the fitted one. Stops add up while ND numbers multiply: 3
    // fitted and 2 more are ND8 and ND4, together ND32.
    if (fitted != 0) note += concat({" (ND", std::to_string(power_of_two(fitted + stops)), " in total)"});
    note += " to keep natural motion blur.";
    out.warnings.push_back(std::move(note));
  } else if (iso > 1600.0) {
    out.warnings.push_back(concat({"Needs ISO ≈", fixed(iso, 0), " at 1/", fixed(1.0 / exposure, 0),
                                   " s - noisy footage; wait for better light."}));
  }
  // Names the extra filter to fit, not the total: a filter already fitted has been counted in the
  // ISO above.
  out.nd = stops > 0 ? "ND" + std::to_string(power_of_two(stops)) : "none";

  // Tests the rate after the mode's limit, so a request for 120 fps on a mode that stops at 60
  // doesn't trigger this note.
  if (fps >= 100.0)
    out.warnings.push_back("≥100 fps is slow-motion: footage is cropped/softer and recorded without audio.");

  // Data rate in megabits per second for about 8.29 million pixels at 30 fps. An unlisted codec
  // gets 130 and an unlisted resolution the 8.29 million pixels.
  const double base = codec == "prores" ? 900.0 : codec == "h264" ? 150.0 : 130.0;
  const double pixels = out.res == "5.1K"  ? 13824000.0
                        : out.res == "6K"  ? 20358144.0
                        : out.res == "FHD" ? 2073600.0
                                           : 8294400.0;
  // The rate grows in proportion to the pixels but more slowly than the frame rate. FHD in h264 at
  // 60 fps gives 150 * 0.25 * 1.68, about 63.
  double rate = base * (pixels / 1000000.0 / 8.29) * std::pow(fps / 30.0, 0.75);
  if (rate > 200.0 && codec != "prores") rate = 200.0;

  out.shutter = concat({"1/", fixed(1.0 / exposure, 0), " s (", fixed(angle, 0), "° angle)"});
  // Rounds the ISO to steps of 50, then applies the camera's maximum and last its minimum, so the
  // minimum wins. ISO 130 becomes 150; ISO 1.2 rounds to 0 and is lifted to the minimum.
  const double r = round_half_even(iso / 50.0);
  out.iso =
      saturate_to_int64(larger_ignoring_nan(smaller_ignoring_nan(r * 50.0, camera.iso_max), camera.iso_min));
  // Megabits per second to megabytes per minute: 60 seconds, an eighth of a byte per bit. The cap
  // of 200 thus means 1500 MB a minute.
  out.mb_min = rate * 60.0 * 0.125;
  return out;
}

JsonValue video_settings_json(const VideoCameraSettings& settings) {
  return JsonValue::object({
      {"res", JsonValue::str(settings.res)},
      {"fps", JsonValue::num(settings.fps)},
      {"shutter", JsonValue::str(settings.shutter)},
      {"iso", JsonValue::num(static_cast<double>(settings.iso))},
      {"nd", JsonValue::str(settings.nd)},
      {"mb_min", JsonValue::num(settings.mb_min)},
      {"light", JsonValue::str(settings.light)},
      {"f_num", JsonValue::num(settings.f_num)},
      {"warnings", json_string_array(settings.warnings)},
  });
}

// ---------------------------------------------------------------------------
// Statistics, preview and the finished plan

JsonValue points_to_json(std::span<const LocalPoint> points) {
  JsonItems items;
  items.reserve(points.size());
  for (const LocalPoint& p : points) items.push_back(rounded_point(p.x, p.y, p.z));
  return JsonValue::list(std::move(items));
}

JsonValue json_number_array(std::span<const double> values) {
  JsonItems items;
  items.reserve(values.size());
  for (double v : values) items.push_back(JsonValue::num(v));
  return JsonValue::list(std::move(items));
}

std::vector<std::size_t> video_preview_indices(std::size_t samples) {
  // The whole-number division thins long shots: 1399 samples keep step 1 and all their rows, while
  // 1400 samples get step 2 and 700 rows. The max keeps the step at 1 for short or empty shots,
  // where a step of 0 would loop forever.
  const std::size_t step = std::max<std::size_t>(1, samples / 700);
  std::vector<std::size_t> indices;
  indices.reserve(samples / step + 1);
  // The last index can fall short of the last sample: 1400 samples at step 2 end at 1398.
  for (std::size_t i = 0; i < samples; i += step) indices.push_back(i);
  return indices;
}

// The indices come from video_preview_indices and must lie within the column's source; like the
// sibling columns below, this does no bounds check.
std::vector<double> preview_time_column(std::span<const std::size_t> indices, std::span<const double> times) {
  return column(
      indices, [&](std::size_t i) { return times[i]; }, 2);
}
std::vector<double> preview_x_column(std::span<const std::size_t> indices,
                                     std::span<const LocalPoint> positions) {
  return column(
      indices, [&](std::size_t i) { return positions[i].x; }, 2);
}
std::vector<double> preview_y_column(std::span<const std::size_t> indices,
                                     std::span<const LocalPoint> positions) {
  return column(
      indices, [&](std::size_t i) { return positions[i].y; }, 2);
}
std::vector<double> preview_height_column(std::span<const std::size_t> indices,
                                          std::span<const LocalPoint> positions) {
  return column(
      indices, [&](std::size_t i) { return positions[i].z; }, 2);
}
// Yaw goes out as it stands, without wrapping, so a heading that runs on past 360° stays
// continuous. preview_yaw_raw_column below wraps its values instead.
std::vector<double> preview_yaw_column(std::span<const std::size_t> indices, std::span<const double> yaws) {
  return column(
      indices, [&](std::size_t i) { return yaws[i]; }, 1);
}
std::vector<double> preview_pitch_column(std::span<const std::size_t> indices,
                                         std::span<const double> pitches) {
  return column(
      indices, [&](std::size_t i) { return pitches[i]; }, 1);
}
std::vector<double> preview_yaw_raw_column(std::span<const std::size_t> indices,
                                           std::span<const double> yaws) {
  return column(
      indices,
      [&](std::size_t i) {
        // fmod keeps the sign of its input, so a negative heading needs a full turn added: -450
        // gives -90, then 270.
        double v = std::fmod(yaws[i], 360.0);
        if (v < 0) v += 360.0;
        return v;
      },
      1);
}
std::vector<double> preview_pitch_raw_column(std::span<const std::size_t> indices,
                                             std::span<const double> pitches) {
  return column(
      indices, [&](std::size_t i) { return pitches[i]; }, 1);
}
// Lists the start time of each hold window, one entry per window, so its length is unrelated to
// the preview rows.
std::vector<double> preview_hold_column(std::span<const HoldWindow> windows) {
  std::vector<double> out;
  out.reserve(windows.size());
  for (const HoldWindow& w : windows) out.push_back(round_to_decimals(w.start, 1));
  return out;
}

namespace {

// The shot's altitude: its highest key point above home.
double highest_key_point(const VideoPath& path) {
  // The first key point replaces this zero instead of being compared with it, so a shot entirely
  // below home keeps its negative height. Zero remains for a path without key points.
  double altitude = 0.0;
  for (std::size_t k = 0; k < path.key_positions.size(); ++k)
    altitude = k == 0 ? path.key_positions[k].z : larger_or_nan(altitude, path.key_positions[k].z);
  return altitude;
}

// The shot's statistics, with the totals of its missions.
JsonValue video_plan_stats(const Params& params, const VideoPath& path, const VideoTimeline& timeline,
                           const VideoLook& look, const VideoKeyframes& keyframes,
                           std::span<const Mission> missions) {
  const double duration = timeline.duration;
  double max_speed = 0.0;
  for (std::size_t k = 0; k < timeline.sample_speed.size(); ++k)
    max_speed = k == 0 ? timeline.sample_speed[k] : larger_or_nan(max_speed, timeline.sample_speed[k]);
  // The floor on the duration keeps an empty shot from dividing by zero. Hovers are part of the
  // duration, so long holds lower this average.
  const double avg_speed = path.length / larger_ignoring_nan(duration, 1e-6);
  // The net turn between the first and last heading, not the sum of all turns: 90° right and back
  // again counts as 0.
  const double yaw_total =
      look.yaw_limited.empty() ? 0.0 : std::fabs(look.yaw_limited.back() - look.yaw_limited.front());
  // The first sample seeds both extremes. Starting the comparison from zero would report a maximum
  // of 0 for a camera that looks down throughout.
  double pitch_min = 0.0, pitch_max = 0.0;
  for (std::size_t k = 0; k < look.pitch.size(); ++k) {
    pitch_min = k == 0 ? look.pitch[k] : smaller_or_nan(pitch_min, look.pitch[k]);
    pitch_max = k == 0 ? look.pitch[k] : larger_or_nan(pitch_max, look.pitch[k]);
  }
  const double altitude = highest_key_point(path);
  // Counted over the split missions, so it can differ from the keyframe count, which is taken
  // before the split.
  std::size_t waypoint_count = 0;
  for (const Mission& mission : missions) waypoint_count += mission.waypoints.size();

  namespace key = stats_key;
  // The photo entries stay in the object as zeros, and speed_ms repeats the average speed. The
  // video size and the wind factor are added by the callers later, once they are known.
  return JsonValue::object({
      {std::string(key::type_video), JsonValue::boolean(true)},
      {std::string(key::duration_s), JsonValue::num(duration)},
      {std::string(key::length_m), JsonValue::num(path.length)},
      {std::string(key::keyframes), JsonValue::num(static_cast<double>(keyframes.waypoints.size()))},
      {std::string(key::max_speed), JsonValue::num(max_speed)},
      {std::string(key::avg_speed), JsonValue::num(avg_speed)},
      {std::string(key::yaw_total), JsonValue::num(yaw_total)},
      {std::string(key::yaw_peak),
       JsonValue::num(smaller_ignoring_nan(params.vid_max_yaw_rate, look.yaw_peak))},
      {std::string(key::pitch_min), JsonValue::num(pitch_min)},
      {std::string(key::pitch_max), JsonValue::num(pitch_max)},
      {std::string(key::altitude_m), JsonValue::num(altitude)},
      {std::string(key::gsd_cm), JsonValue::num(0)},
      {std::string(key::photos), JsonValue::num(0)},
      {std::string(key::missions), JsonValue::num(static_cast<double>(missions.size()))},
      {std::string(key::waypoints), JsonValue::num(static_cast<double>(waypoint_count))},
      {std::string(key::total_time_min), JsonValue::num(sum_mission_times(missions) / 60.0)},
      {std::string(key::distance_km), JsonValue::num(sum_mission_distances(missions) / 1000.0)},
      {std::string(key::speed_ms), JsonValue::num(avg_speed)},
      {std::string(key::storage_gb_jpeg), JsonValue::num(0)},
      {std::string(key::storage_gb_dng), JsonValue::num(0)},
  });
}

// The preview's positions on the globe and the planned speed at each of
// the preview samples.
struct PreviewTrack {
  std::vector<double> lat;
  std::vector<double> lon;
  std::vector<double> speed;
};

PreviewTrack preview_track(const VideoPath& path, const VideoTimeline& timeline,
                           std::span<const std::size_t> indices) {
  const LocalOrigin origin = path.origin();
  PreviewTrack track;
  track.lat.reserve(indices.size());
  track.lon.reserve(indices.size());
  track.speed.reserve(indices.size());
  const std::size_t path_samples = path.cum_dist.size();
  for (std::size_t i : indices) {
    const LocalPoint& at = timeline.positions[i];
    const LatLon ll = to_lat_lon(origin, at.x, at.y);
    // Seven decimals of a degree are about a centimetre on the ground in latitude.
    track.lat.push_back(round_to_decimals(ll.lat, 7));
    track.lon.push_back(round_to_decimals(ll.lon, 7));
    // Preview samples follow time while sample_speed follows the path, so the distance flown links
    // the two. The step back from upper_bound gives the last path sample at or before it: with
    // path distances 0, 1 and 2, a distance of 1.5 uses sample 1. The clamp covers distances
    // before the first sample.
    const auto above = std::upper_bound(path.cum_dist.begin(), path.cum_dist.end(), timeline.distances[i]);
    std::ptrdiff_t sample = (above - path.cum_dist.begin()) - 1;
    sample = std::clamp<std::ptrdiff_t>(sample, 0, static_cast<std::ptrdiff_t>(path_samples) - 1);
    track.speed.push_back(
        path_samples ? round_to_decimals(timeline.sample_speed[static_cast<std::size_t>(sample)], 2) : 0.0);
  }
  return track;
}

// The time (hovers included) at which the shot reaches each key point.
std::vector<double> key_point_times(const VideoPath& path, const VideoTimeline& timeline) {
  const double duration = timeline.duration;
  const std::size_t path_samples = path.cum_dist.size();
  std::vector<double> times;
  times.reserve(path.points.size());
  for (std::size_t k = 0; k < path.points.size(); ++k) {
    // Without path samples there is nothing to look up, so each key point gets the shot's full
    // duration and the list keeps one entry per key point.
    if (path_samples == 0) {
      times.push_back(round_to_decimals(duration, 2));
      continue;
    }
    // Each key point starts the segment of the same index. The last one starts no segment, so it
    // takes the final path sample.
    const std::size_t start = k < path.segment_start.size() ? path.segment_start[k] : path_samples - 1;
    // The small step back lets a table row match although its distance differs by rounding;
    // without it the search could run on to the next row.
    const double d = path.cum_dist[std::min(start, path_samples - 1)] - 1e-6;
    // lower_bound takes the first row at this distance. If a hover gives several rows with equal
    // distance, the result is therefore the arrival, not the departure. Past the table's end the
    // duration is used.
    const auto row = std::lower_bound(timeline.table_dist.begin(), timeline.table_dist.end(), d);
    const double t = row == timeline.table_dist.end()
                         ? duration
                         : timeline.table_time[static_cast<std::size_t>(row - timeline.table_dist.begin())];
    times.push_back(round_to_decimals(t, 2));
  }
  return times;
}

}  // namespace

namespace {

// Every battery of the shot flies out from the launch site to its first
// keyframe and back from its last, as a grid mission does; without a launch
// site only the climb and the way back to below the first keyframe count.
void add_video_transit(std::vector<Mission>& missions, const std::optional<GroundPoint>& home_point,
                       const Params& params) {
  // Adds to the times and distances already in the missions, so a second call on the same missions
  // would count the transit twice.
  const double speed = effective_transit_speed(params);
  for (Mission& mission : missions) {
    if (mission.waypoints.empty()) continue;
    const Waypoint& first = mission.waypoints.front();
    const Waypoint& last = mission.waypoints.back();
    // Without a launch site the ground below this mission's own first keyframe stands in. For a
    // first keyframe at (0, 0, 30) and a last at (40, 0, 30), the way out is 30 m and the way back
    // 50 m; at 10 m/s the mission gains 8 s.
    const GroundPoint home = home_point ? *home_point : GroundPoint{first.x, first.y};
    const LocalPoint ground{home.x, home.y, 0.0};
    const double transit_m = plain_distance_3d(first, ground) + plain_distance_3d(last, ground);
    mission.time_s += transit_m / speed;
    mission.distance_m += transit_m;
  }
}

}  // namespace

Plan build_video_outputs(const Params& params, const TakeoffPoint& takeoff, const VideoPath& path,
                         const VideoTimeline& timeline, const VideoLook& look,
                         const VideoKeyframes& keyframes, std::vector<Mission> missions,
                         std::vector<std::string> notes) {
  const double duration = timeline.duration;
  const LocalOrigin origin = path.origin();
  std::optional<GroundPoint> home;
  if (takeoff.present) home = to_local(origin, takeoff.lat, takeoff.lon);
  // Must come before the statistics, which add up the missions' times and distances and would
  // otherwise leave out the transit.
  add_video_transit(missions, home, params);
  JsonValue stats = video_plan_stats(params, path, timeline, look, keyframes, missions);
  namespace key = stats_key;

  // A path without a camera uses the first entry of the camera table, so the advice, the field of
  // view and the footprint below all refer to the same camera.
  const CameraSpec& camera = path.camera ? *path.camera : camera_table().front();
  VideoCameraSettings settings = advise_video_settings(params, camera, static_cast<double>(params.vid_fps),
                                                       params.vid_res, params.vid_codec, params.vid_angle);
  // Copied rather than moved, because the settings are written to JSON with their warnings further
  // down.
  for (const std::string& note : settings.warnings) notes.push_back(note);
  // Counts the shot's duration without the transit: 120 s at 750 MB a minute make 1500 MB, or 1.5
  // GB.
  json_set_key(stats, key::video_gb, JsonValue::num(duration * settings.mb_min / 60.0 / 1000.0));

  // All sampled columns share this one index list, so the same row in each list belongs to the
  // same moment. The look's yaw and pitch lists must cover every sample of timeline.times.
  const std::vector<std::size_t> indices = video_preview_indices(timeline.times.size());
  std::vector<double> t_col = preview_time_column(indices, timeline.times);
  std::vector<double> h_col = preview_height_column(indices, timeline.positions);
  std::vector<double> yaw_col = preview_yaw_column(indices, look.yaw);
  std::vector<double> pitch_col = preview_pitch_column(indices, look.pitch);
  std::vector<double> yaw_raw_col = preview_yaw_raw_column(indices, look.yaw_raw);
  std::vector<double> pitch_raw_col = preview_pitch_raw_column(indices, look.pitch_raw);
  const PreviewTrack track = preview_track(path, timeline, indices);
  std::vector<double> x_col = preview_x_column(indices, timeline.positions);
  std::vector<double> y_col = preview_y_column(indices, timeline.positions);

  // The focus advice works on the rounded preview columns, so it refers to the same rows as the
  // preview. Several arguments have the same type, and a swapped pair would still compile.
  FocusAdvice focus =
      plan_video_focus(camera, settings, t_col, h_col, yaw_col, pitch_col, x_col, y_col, path.poi_positions);
  for (std::string& note : focus.warnings) notes.push_back(std::move(note));

  const std::vector<double> ctrl_t = key_point_times(path, timeline);
  // Horizontal field of view from sensor width and focal length in the same unit: 36 and 24 give 2
  // * atan(0.75), about 73.7°.
  const double hfov = 2.0 * std::atan(camera.sensor_w / (2.0 * camera.focal)) * kRadToDeg;

  JsonValue preview = JsonValue::object({
      {"t", json_number_array(t_col)},
      {"lat", json_number_array(track.lat)},
      {"lon", json_number_array(track.lon)},
      {"h", json_number_array(h_col)},
      {"speed", json_number_array(track.speed)},
      {"yaw", json_number_array(yaw_col)},
      {"pitch", json_number_array(pitch_col)},
      {"hfov", JsonValue::num(round_to_decimals(hfov, 1))},
      {"ctrl_t", json_number_array(ctrl_t)},
      {"ctrl_yaw_raw", json_number_array(yaw_raw_col)},
      {"pitch_raw", json_number_array(pitch_raw_col)},
      {"hold", json_number_array(preview_hold_column(keyframes.hold_windows))},
      {"x", json_number_array(x_col)},
      {"y", json_number_array(y_col)},
      {"pois", points_to_json(path.poi_positions)},
      {"ctrl", points_to_json(path.key_positions)},
      {"focus", std::move(focus.curve)},
      {"af", std::move(focus.advice)},
  });

  GridFootprint footprint;
  footprint.camera = &camera;
  footprint.altitude = highest_key_point(path);
  Plan plan = new_plan("video", clone_params(params), origin, footprint);
  plan.stats = std::move(stats);
  plan.warnings = std::move(notes);
  plan.missions = std::move(missions);
  // Without a takeoff point both takeoff fields keep the state new_plan gave them.
  if (takeoff.present) {
    plan.takeoff_ll = LatLon{takeoff.lat, takeoff.lon};
    plan.takeoff = home;
  }
  // The first key point's position stands for the shot as a whole.
  if (!path.points.empty()) plan.subject_ll = LatLon{path.points.front().lat, path.points.front().lon};
  plan.video = std::move(preview);
  plan.camera = JsonValue::object({{"video", video_settings_json(settings)}});
  // The auto-fix and the minimum-speed advice read these diagnostics to find turns that are too
  // fast and segments that are too slow.
  plan.video_diagnostics = make_video_diagnostics(timeline, look, keyframes);
  return plan;
}

namespace {

// A shot is flown from one launch site, so its key points lie within the
// width one outline may have.
std::optional<std::string> check_key_point_spread(std::span<const VideoPoint> points) {
  std::vector<LatLon> positions;
  positions.reserve(points.size());
  for (const VideoPoint& point : points) positions.push_back({point.lat, point.lon});
  const double across = points_across_m(positions);
  if (!(across > kOutlineExtentLimitM)) return std::nullopt;
  return "The key points of this shot are " + format_fixed(across / 1000.0, 0) +
         " km apart - plan a shot within one area.";
}

}  // namespace

std::optional<double> video_wind_factor(const Params& params, const VideoPath& path, const VideoTimeline& timeline) {
  if (!wind_is_counted(params)) return std::nullopt;
  // Both lists are read by the same index, so the shorter one sets the range. No samples means no
  // factor at all, which the caller treats like uncounted wind.
  const std::size_t count = std::min(path.samples.size(), timeline.sample_time.size());
  if (count == 0) return std::nullopt;
  WindEnergy energy(params);
  // Walks the holds alongside the samples and moves on only after a match, so hold_at must be
  // ordered by sample index without repeats. A hold at or beyond count is left out.
  auto hover = timeline.hold_at.begin();
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) {
      const LocalPoint& from = path.samples[k - 1];
      const LocalPoint& to = path.samples[k];
      const double t = timeline.sample_time[k] - timeline.sample_time[k - 1];
      const double d = plain_distance_3d(from, to);
      // Each step between samples is one leg with its own direction and speed. A step that takes
      // no time gets speed 0 instead of a division by zero.
      energy.add(WindLeg{to.x - from.x, to.y - from.y, to.z - from.z, t > 0.0 ? d / t : 0.0, t, 0.0});
    }
    if (hover != timeline.hold_at.end() && hover->first == k) {
      // A hover is a leg without movement; its seconds go in the last field, where moving legs
      // pass 0.
      energy.add(WindLeg{0.0, 0.0, 0.0, 0.0, 0.0, hover->second});
      ++hover;
    }
  }
  return wind_factor_of(energy.stats());
}

std::expected<Plan, std::string> plan_video_path(const Params& params, const TakeoffPoint& takeoff,
                                                 const SpeedFactorMap* factors) {
  // The later stages add their remarks to this one list, so the plan's warnings appear in the
  // order of the stages.
  std::vector<std::string> notes;
  auto points = read_video_points(params);
  if (!points) return std::unexpected(std::move(points.error()));
  // Refused before the path is built, so no sampling is done for key points too far apart to be
  // one shot.
  if (auto refused = check_key_point_spread(*points)) return std::unexpected(std::move(*refused));
  auto pois = read_video_pois(params);
  if (!pois) return std::unexpected(std::move(pois.error()));
  VideoPath path;
  if (auto built = build_video_path(params, std::move(*points), *pois, notes, path); !built)
    return std::unexpected(std::move(built.error()));
  VideoTimeline timeline;
  // The order is fixed: the speeds need the path, the timeline needs the speeds, and the look and
  // keyframes need the timeline. A null factors pointer plans the shot without any slowdown.
  build_video_speeds(params, path, factors, timeline);
  if (auto timed = build_video_timeline(path, timeline); !timed)
    return std::unexpected(std::move(timed.error()));
  VideoLook look;
  build_video_look(params, path, timeline, notes, look);
  auto keyframes = build_video_keyframes(params, path, timeline, look, notes);
  if (!keyframes) return std::unexpected(std::move(keyframes.error()));
  // The shot is split under the battery's time in the day's wind.
  const std::optional<double> wind_factor = video_wind_factor(params, path, timeline);
  // Without a wind factor the split uses 1.0. The wind factor has to be computed first, since it
  // decides how the shot is divided among batteries.
  std::vector<Mission> missions =
      split_video_missions(params, keyframes->waypoints, timeline.duration, notes, wind_factor.value_or(1.0));
  if (wind_factor)
    if (auto margin = wind_margin_warning(params, *wind_factor)) notes.push_back(std::move(*margin));
  Plan plan = build_video_outputs(params, takeoff, path, timeline, look, *keyframes, std::move(missions),
                                  std::move(notes));
  // Added here because build_video_outputs creates the statistics object. The key is absent when
  // wind isn't counted.
  if (wind_factor) json_set_key(plan.stats, stats_key::wind_factor, JsonValue::num(*wind_factor));
  return plan;
}

// ---------------------------------------------------------------------------
// Auto-fix and minimum-speed advisor

namespace {

bool is_yaw(std::string_view axis) { return axis == "yaw"; }

// Any axis name other than "yaw" gets the pitch limit; the auto-fix passes "tilt" for it.
double axis_limit(const Params& params, std::string_view axis) {
  return is_yaw(axis) ? params.vid_max_yaw_rate : params.vid_max_pitch_rate;
}

// Rounds up to the next 0.1; a value on a 0.1 step stays.
double up_to_tenth(double v) { return std::ceil(v * 10.0 - 1e-9) / 10.0; }

// Judges slow segments alone, not turn rates. A failed plan counts as unsolved, a plan without
// diagnostics as solved.
bool shot_solved(const std::expected<Plan, std::string>& plan) {
  return plan && (!plan->video_diagnostics || plan->video_diagnostics->slow_segments == 0);
}

double slowest_point(const VideoDiagnostics& diagnostics, const std::vector<std::size_t>& points) {
  double slowest = 0.0;
  bool any = false;
  for (std::size_t p : points) {
    // Points without a recorded speed are skipped; if none remains, the result is 0.
    if (p >= diagnostics.point_speed.size()) continue;
    slowest = any ? smaller_or_nan(slowest, diagnostics.point_speed[p]) : diagnostics.point_speed[p];
    any = true;
  }
  return slowest;
}

}  // namespace

std::vector<std::string> find_over_limit_axes(std::span<const std::string> axes, const Params& params,
                                              const Plan& plan) {
  std::vector<std::string> over;
  if (!plan.video_diagnostics) return over;
  const VideoDiagnostics& diagnostics = *plan.video_diagnostics;
  for (const std::string& axis : axes) {
    const double limit = axis_limit(params, axis);
    if (!(limit > 0.0)) continue;  // no limit, nothing to exceed
    const double peak = is_yaw(axis) ? diagnostics.yaw_peak : diagnostics.pitch_peak;
    // Three percent over the limit is tolerated: with 60°/s, a peak of 61.5 passes and 62 is
    // reported.
    if (peak > 1.03 * limit) over.push_back(axis);
  }
  return over;
}

bool add_video_slowdown(const VideoDiagnostics& diagnostics, std::span<const std::string> armed,
                        const Params& params, SpeedFactorMap& factors) {
  // The highest rate-to-limit ratio per segment, over its samples and the armed axes. Here
  // anything above 1.0 counts, without the 3% tolerance of find_over_limit_axes.
  std::map<std::size_t, double> worst;
  const std::size_t samples = diagnostics.segment.size();
  for (std::size_t k = 0; k < samples; ++k) {
    double r = 0.0;
    for (const std::string& axis : armed) {
      const double limit = axis_limit(params, axis);
      if (!(limit > 0.0)) continue;
      const std::vector<double>& rates = is_yaw(axis) ? diagnostics.yaw_rate : diagnostics.pitch_rate;
      if (k < rates.size()) r = larger_ignoring_nan(r, rates[k] / limit);
    }
    if (r > 1.0) {
      auto [it, added] = worst.try_emplace(diagnostics.segment[k], 1.0);
      it->second = larger_ignoring_nan(it->second, r);
    }
  }
  bool changed = false;
  for (const auto& [segment, ratio] : worst) {
    // Slows 6% more than the ratio asks for, but at most threefold in one pass. A ratio of 1.5
    // gives 1.59, which takes a factor of 1.0 to about 0.63.
    const double margin = smaller_ignoring_nan(1.06 * ratio, 3.0);
    // A segment lies between two key points, so both are slowed. A point shared by two fast
    // segments is divided twice: at 1.59 each, it drops to about 0.40.
    for (std::size_t p : {segment, segment + 1}) {
      const auto it = factors.find(p);
      const double before = it == factors.end() ? 1.0 : it->second;
      // Factors build on those of earlier passes and stop at 0.08. Once every affected point is
      // there, nothing changes and the caller ends its loop.
      const double after = larger_ignoring_nan(before / margin, 0.08);
      if (it == factors.end() || after != before) changed = true;
      factors[p] = after;
    }
  }
  return changed;
}

std::expected<Plan, std::string> plan_video_with_autofix(const Params& params, const TakeoffPoint& takeoff) {
  auto first = plan_video_path(params, takeoff, nullptr);
  if (!first) return first;

  std::vector<std::string> armed;
  // With a free camera neither axis is armed, so the first plan is returned as it is.
  if (params.vid_cam != "free") {
    for (std::string_view axis : {"yaw", "tilt"})
      if (comma_list_contains(params.autofix, axis)) armed.emplace_back(axis);
  }
  if (armed.empty()) return first;
  const std::vector<std::string> over_first = find_over_limit_axes(armed, params, *first);
  if (over_first.empty()) return first;

  // Copied before the first plan is moved from below; the notes at the end compare the old peaks,
  // speeds and duration with the new ones.
  const VideoDiagnostics first_diagnostics = clone_video_diagnostics(*first->video_diagnostics);
  SpeedFactorMap factors;
  Plan current = std::move(*first);
  // Each pass plans the whole shot anew from the original parameters, with the factors gathered so
  // far. It ends when no armed axis is over its limit, when the factors stop changing, or after 12
  // passes.
  for (int pass = 0; pass < 12; ++pass) {
    // Unchanged factors would plan the very same shot again.
    if (!add_video_slowdown(*current.video_diagnostics, armed, params, factors)) break;
    auto replanned = plan_video_path(params, takeoff, &factors);
    if (!replanned) return replanned;
    current = std::move(*replanned);
    if (find_over_limit_axes(armed, params, current).empty()) break;
  }

  bool smoothed = false;
  if (!find_over_limit_axes(armed, params, current).empty()) {
    // The last resort once slowing down isn't enough: one more plan with more smoothing, raised by
    // 0.35 but at most to 1.0, so 0.8 becomes 1.0. The factors found so far stay in use.
    Params smoother = clone_params(params);
    smoother.vid_yaw_smooth = smaller_ignoring_nan(params.vid_yaw_smooth + 0.35, 1.0);
    smoother.vid_pitch_smooth = smaller_ignoring_nan(params.vid_pitch_smooth + 0.35, 1.0);
    auto replanned = plan_video_path(smoother, takeoff, &factors);
    if (!replanned) return replanned;
    current = std::move(*replanned);
    // The plan keeps the caller's parameters, so the extra smoothing isn't carried into the next
    // planning run as a user setting.
    current.params = clone_params(params);
    smoothed = true;
  }

  std::vector<std::size_t> slowed;
  for (const auto& [point, factor] : factors)
    if (factor < 0.995) slowed.push_back(point);
  double speed_new = 0.0, speed_old = 0.0;
  std::string list = "-";
  if (!slowed.empty()) {
    speed_new = slowest_point(*current.video_diagnostics, slowed);
    speed_old = slowest_point(first_diagnostics, slowed);
    list.clear();
    // Shown counted from 1, so point index 0 appears as WP 1.
    for (std::size_t i = 0; i < slowed.size(); ++i) list += (i ? ", " : "") + std::to_string(slowed[i] + 1);
  }
  const std::vector<std::string> still = find_over_limit_axes(armed, params, current);
  // One note for each axis that was over its limit in the first plan, even if the other axis
  // caused most of the slowdown. The speeds and the added time are those of the whole fix and are
  // the same in each note.
  for (const std::string& axis : over_first) {
    const bool unsolved = std::find(still.begin(), still.end(), axis) != still.end();
    const double peak = is_yaw(axis) ? first_diagnostics.yaw_peak : first_diagnostics.pitch_peak;
    std::string note =
        concat({"FIX active - ", is_yaw(axis) ? "camera turn" : "gimbal tilt", " ≤ ",
                fixed(axis_limit(params, axis), 0), "°/s (was ", fixed(peak, 0), "°/s): slowed around WP ",
                list, " to ", fixed(speed_new, 1), " m/s (was ", fixed(speed_old, 1), "), shot +",
                fixed(current.video_diagnostics->duration - first_diagnostics.duration, 0),
                " s. Path and look unchanged", smoothed ? ", extra smoothing" : "",
                unsolved ? "; not fully solvable." : ".", " Drops out by itself when no longer needed."});
    current.warnings.push_back(add_fixed_marker(note, axis));
  }
  return current;
}

Params scale_video_speeds(const Params& params, double x) {
  // Missing, unreadable or non-list text becomes an empty list, so the parameters returned then
  // hold "[]" as key points.
  auto parsed = parse_json(params.vpts.empty() ? std::string_view("[]") : std::string_view(params.vpts));
  JsonValue points = parsed && parsed->is_list() ? std::move(*parsed) : JsonValue::list();
  for (JsonValue& point : points.items) {
    if (!point.is_object()) continue;
    const JsonValue* speed = point.find("speed");
    if (!speed) continue;
    double v = 0.0;
    // Null, false, zero and empty values count as no speed of the point's own; continue goes on to
    // the next point and leaves the entry as it was. True counts as 1.
    switch (speed->kind) {
      case JsonKind::Null:
        continue;
      case JsonKind::Flag:
        if (!speed->flag) continue;
        v = 1.0;
        break;
      case JsonKind::Number:
        if (speed->number == 0.0) continue;
        v = speed->number;
        break;
      case JsonKind::Text:
        if (speed->text.empty()) continue;
        break;
      case JsonKind::List:
        if (speed->items.empty()) continue;
        break;
      case JsonKind::Object:
        if (speed->entries.empty()) continue;
        break;
    }
    // Rounding up keeps the result from falling below the speed asked for, up to the cap: 4.2 *
    // 1.3 = 5.46 becomes 5.5, and anything above 15 becomes 15.
    json_set_key(point, "speed", JsonValue::num(smaller_or_nan(up_to_tenth(v * x), 15.0)));
  }
  Params out = clone_params(params);
  out.vid_speed = smaller_or_nan(up_to_tenth(params.vid_speed * x), 15.0);
  // On the same curve sideways acceleration grows with the square of the speed, so it is scaled by
  // x twice: 2.0 at x = 1.5 becomes 4.5. Scaled once, it would hold the curves below the raised
  // speed.
  out.vid_lat_acc = smaller_or_nan(up_to_tenth(params.vid_lat_acc * x * x), 5.0);
  out.vid_max_climb = smaller_or_nan(up_to_tenth(params.vid_max_climb * x), 8.0);
  out.vpts = to_json_compact(points);
  return out;
}

Params relax_video_ease(const Params& params, double f) {
  Params out = clone_params(params);
  // From 0 to 1, f takes the ease down to nothing. It is rounded down to steps of 0.05: an ease of
  // 0.45 at f = 0.5 gives 0.225, then 0.20.
  const double ease_share = 1.0 - smaller_ignoring_nan(f, 1.0);
  out.vid_ease = round_to_decimals(std::floor(ease_share * params.vid_ease * 20.0 + 1e-9) / 20.0, 2);
  // Above 1 the ease is already gone, and f moves the acceleration towards 2.5, rounded up to
  // steps of 0.05: 1.2 at f = 1.3 gives 1.59, then 1.60. An acceleration above 2.5 isn't lowered.
  if (f > 1.0) {
    const double accel = params.vid_accel;
    const double target = larger_ignoring_nan(accel, 2.5);
    out.vid_accel =
        round_to_decimals(std::ceil(((target - accel) * (f - 1.0) + accel) * 20.0 - 1e-9) / 20.0, 2);
  }
  return out;
}

EaseFix find_video_ease_fix(const TakeoffPoint& takeoff, const Params& params) {
  const auto solves = [&](double f) {
    return shot_solved(plan_video_with_autofix(relax_video_ease(params, f), takeoff));
  };
  // Tries the strongest relaxation first: if even that leaves slow segments, there is nothing to
  // search for and a default result is returned.
  if (!solves(2.0)) return {};
  double lo = 0.0, hi = 2.0;
  // Halving keeps hi at a value that was tested and works. Eight rounds narrow the range to 2 /
  // 256, about 0.008. This assumes that more relaxation doesn't make a solved shot slow again, and
  // each test runs a full plan with auto-fix.
  for (int round = 0; round < 8; ++round) {
    const double mid = (lo + hi) / 2.0;
    (solves(mid) ? hi : lo) = mid;
  }
  return {true, hi};
}

double max_video_speed_factor(const Params& params) {
  // The factor that takes the cruise speed to the 15 m/s cap of scale_video_speeds: 5 m/s gives 3.
  // A cruise speed above 15 gives 1, and the floor of 0.3 limits the factor to 50.
  return larger_ignoring_nan(15.0 / larger_ignoring_nan(params.vid_speed, 0.3), 1.0);
}

std::expected<Plan, std::string> advise_video_min_speed(const Params& params, const TakeoffPoint& takeoff) {
  auto plan = plan_video_with_autofix(params, takeoff);
  if (!plan) return plan;

  if (plan->video_diagnostics && plan->video_diagnostics->slow_segments > 0) {
    const std::size_t slow = plan->video_diagnostics->slow_segments;
    std::vector<std::string> codes, texts;

    const auto speed_solves = [&](double x) {
      return shot_solved(plan_video_with_autofix(scale_video_speeds(params, x), takeoff));
    };
    const double most = max_video_speed_factor(params);
    if (speed_solves(most)) {
      // The same halving as in find_video_ease_fix: hi has been tested and works, and after eight
      // rounds it is within 1/256 of the starting range from the smallest factor found, about
      // 0.008 for a range of 1 to 3.
      double lo = 1.0, hi = most;
      for (int round = 0; round < 8; ++round) {
        const double mid = (lo + hi) / 2.0;
        (speed_solves(mid) ? hi : lo) = mid;
      }
      codes.push_back("s=" + fixed(hi, 4));
      texts.push_back(concat({"Speed (cruise ", fixed(params.vid_speed, 1), " → ",
                              fixed(scale_video_speeds(params, hi).vid_speed, 1), " m/s, all limits ×",
                              fixed(hi, 2), ")"}));
    }

    // With no ease left to remove and an acceleration of at least 2.5, relaxing could change
    // nothing, so the costly search is skipped.
    if (params.vid_ease > 0.0 || params.vid_accel < 2.5) {
      const EaseFix ease = find_video_ease_fix(takeoff, params);
      if (ease.found) {
        // Computed again from the factor found, so the text and the code show the rounded values
        // that the test planned with.
        const Params relaxed = relax_video_ease(params, ease.relaxation);
        codes.push_back(concat({"e=", fixed(relaxed.vid_ease, 2), "/", fixed(relaxed.vid_accel, 2)}));
        std::string text =
            concat({"Ease (ease-in/out ", fixed(params.vid_ease, 2), " → ", fixed(relaxed.vid_ease, 2)});
        if (relaxed.vid_accel != params.vid_accel)
          text +=
              concat({", accel ", fixed(params.vid_accel, 2), " → ", fixed(relaxed.vid_accel, 2), " m/s²"});
        texts.push_back(text + ")");
      }
    }

    std::string choice;
    if (texts.empty()) {
      choice =
          "Neither raising the speed nor reducing the ease solves it - shorten the holds or straighten the "
          "slow curves.";
    } else {
      choice = "Choose: ";
      for (std::size_t i = 0; i < texts.size(); ++i) choice += (i ? " or " : "") + texts[i];
      choice += ".";
    }
    std::string warning =
        concat({std::to_string(slow), " keyframe segment(s) below DJI Fly's 1 m/s minimum. ", choice});
    if (!codes.empty()) {
      warning += concat({" ", kMarkerOpen, "pick:minv:"});
      // Each remedy found has one code, in the order of the texts above, joined by semicolons,
      // such as "s=1.2500;e=0.20/1.60". Without a remedy the warning carries no marker.
      for (std::size_t i = 0; i < codes.size(); ++i) warning += (i ? ";" : "") + codes[i];
      warning += kMarkerClose;
    }
    plan->warnings.push_back(std::move(warning));
  }

  // Every successful plan gets this single group, whether or not there was a speed warning; groups
  // already in the plan are replaced.
  LineGroup group;
  group.id = "track";
  group.label = "Video track";
  group.lines = 1;
  group.photos = 0;
  group.rev = comma_list_contains(params.path_rev, "track");
  plan->groups.clear();
  plan->groups.push_back(std::move(group));
  return plan;
}
