/*
 * Answers questions about a drone and its camera from constant tables: which camera flies, how
 * both read as JSON, how bright the scene is, what ground a photo covers and how long a photo
 * takes. Drone rows name their cameras by id, and find_camera turns an id into a row, so only
 * matching strings tie the two tables together. The exposure helpers build on each other: a
 * shutter denominator becomes a time, and the time becomes a hold or a minimum interval. No state
 * is kept between calls, so they can come in any order; results go into return values or into the
 * caller's notes and strings.
 */
#include "cam.h"

#include <charconv>
#include <cmath>

#include "geometry.h"
#include "util.h"

namespace {

using namespace std::string_view_literals;

// The drone rows hold spans into these arrays, so the arrays need static storage. Order matters:
// moving another id to the front changes which camera a drone falls back to. Each id must also
// exist in kCameras, or find_camera silently hands back the first camera row instead.
constexpr std::array kM3pCams{"hasselblad"sv, "tele70"sv, "tele166"sv};
constexpr std::array kM4pCams{"m4p_h25"sv, "m4p_h100"sv, "m4p_t70"sv, "m4p_t168"sv};
constexpr std::array kMini5pCams{"mini5_12"sv, "mini5_50"sv};
constexpr std::array kMini4pCams{"mini4_12"sv, "mini4_48"sv};
constexpr std::array kLitoX1Cams{"lito_12"sv, "lito_48"sv};

// Every drone here has a waypoint mode; the flag stays for rows that do not.
constexpr std::array kDrones{
    DroneSpec{"m3p", "Mavic 3 Pro", kM3pCams, 15, 16, 21, 12, 43, 22, -90, 35, true, 68, 0, 958,
              "Tri-camera reference drone."},
    DroneSpec{"m4p", "Mavic 4 Pro", kM4pCams, 15, 19, 25, 12, 51, 26, -90, 70, true, 68, 0, 1063,
              "Infinity gimbal: -90\u00b0 \u2026 +70\u00b0 controllable tilt; 100 MP needs a longer "
              "photo interval."},
    DroneSpec{"mini5p", "Mini 5 Pro", kMini5pCams, 12, 14, 19, 12, 36, 18, -90, 55, true, 68, 0, 250,
              "Sub-250 g; Plus battery: 52 min rated (raise the usable minutes)."},
    DroneSpec{"mini4p", "Mini 4 Pro", kMini4pCams, 12, 12, 16, 10.7, 34, 17, -90, 60, true, 68, 0,
              249, "Sub-250 g; Plus battery: 45 min rated."},
    DroneSpec{"litox1", "Lito X1", kLitoX1Cams, 12, 13.5, 18, 10.7, 36, 18, -90, 67, true, 68, 0, 249,
              "Sub-250 g with forward LiDAR; Plus battery: 52 min rated. Gimbal tilt -126\u00b0 "
              "\u2026 +67\u00b0 (planning uses -90\u00b0 \u2026 +67\u00b0)."},
};

// Camera rows hold spans into these lists, and one list may serve several cameras, as kTele70Video
// does for tele70 and tele166. An edit here therefore changes each camera that shares the list.
constexpr std::array kHasselbladVideo{VideoMode{"5.1K", 50}, VideoMode{"4K", 120}, VideoMode{"FHD", 200}};
constexpr std::array kTele70Video{VideoMode{"4K", 60}, VideoMode{"FHD", 120}};
constexpr std::array kM4pMainVideo{VideoMode{"6K", 60}, VideoMode{"4K", 120}, VideoMode{"FHD", 120}};
constexpr std::array kM4pT70Video{VideoMode{"4K", 120}, VideoMode{"FHD", 120}};
constexpr std::array kM4pT168Video{VideoMode{"4K", 100}, VideoMode{"FHD", 120}};
constexpr std::array kMini5Video{VideoMode{"4K", 120}, VideoMode{"FHD", 240}};
constexpr std::array kMini4Video{VideoMode{"4K", 100}, VideoMode{"FHD", 200}};
constexpr std::array kLitoVideo{VideoMode{"4K", 100}, VideoMode{"FHD", 120}};

// Columns: id, name, desc, zoom, video modes, sensor_w, sensor_h, focal, img_w,
// img_h, f_min, f_max, f_fixed, iso_min, iso_max, mb_jpg, mb_raw, min_int_jpg,
// min_int_raw, min_focus.
constexpr std::array kCameras{
    CameraSpec{"hasselblad", "Hasselblad", "4/3 CMOS \u00b7 24 mm eq \u00b7 20 MP", "1x", kHasselbladVideo,
               17.3, 13, 12.29, 5280, 3956, 2.8, 11, 0, 100, 6400, 12, 34, 0.7, 2, 1},
    CameraSpec{"tele70", "Medium Tele", "1/1.3in \u00b7 70 mm eq \u00b7 48 MP (always)", "3x", kTele70Video,
               9.7, 7.3, 19.6, 8064, 6048, 2.8, 2.8, 2.8, 100, 6400, 22, 80, 2, 3.5, 3},
    CameraSpec{"tele166", "Tele", "1/2in \u00b7 166 mm eq \u00b7 12 MP", "7x", kTele70Video,
               6.4, 4.8, 30.7, 4000, 3000, 3.4, 3.4, 3.4, 100, 6400, 5, 18, 0.7, 1.5, 3},
    CameraSpec{"m4p_h100", "Hasselblad 100 MP", "4/3 CMOS \u00b7 28 mm eq \u00b7 100 MP \u00b7 f/2.0-11",
               "100 MP", kM4pMainVideo, 17.3, 11.53, 14, 12288, 8192, 2, 11, 0, 100, 6400, 40, 180, 2.5, 5,
               2},
    CameraSpec{"m4p_h25", "Hasselblad 25 MP",
               "4/3 CMOS \u00b7 28 mm eq \u00b7 25 MP (binned, faster interval)", "25 MP", kM4pMainVideo, 17.3,
               11.53, 14, 6144, 4096, 2, 11, 0, 100, 6400, 12, 48, 0.7, 2, 2},
    CameraSpec{"m4p_t70", "Medium Tele", "1/1.3in \u00b7 70 mm eq \u00b7 48 MP \u00b7 f/2.8", "3x",
               kM4pT70Video, 9.7, 7.3, 19.6, 8064, 6048, 2.8, 2.8, 2.8, 100, 6400, 22, 80, 2, 3.5, 3},
    CameraSpec{"m4p_t168", "Tele", "1/1.5in \u00b7 168 mm eq \u00b7 50 MP \u00b7 f/2.8", "6x", kM4pT168Video,
               8.2, 6.15, 39.8, 8192, 6144, 2.8, 2.8, 2.8, 100, 6400, 24, 90, 2, 3.5, 3},
    CameraSpec{"mini5_50", "Wide 50 MP", "1in CMOS \u00b7 24 mm eq \u00b7 50 MP \u00b7 f/1.8", "50 MP",
               kMini5Video, 11.7, 8.8, 8.1, 8192, 6144, 1.8, 1.8, 1.8, 100, 6400, 25, 90, 5, 5, 0.5},
    CameraSpec{"mini5_12", "Wide 12.5 MP",
               "1in CMOS \u00b7 24 mm eq \u00b7 12.5 MP (binned, 2 s interval)", "12 MP", kMini5Video, 11.7,
               8.8, 8.1, 4096, 3072, 1.8, 1.8, 1.8, 100, 6400, 7, 25, 2, 2, 0.5},
    CameraSpec{"mini4_48", "Wide 48 MP", "1/1.3in CMOS \u00b7 24 mm eq \u00b7 48 MP \u00b7 f/1.7", "48 MP",
               kMini4Video, 9.7, 7.3, 6.9, 8064, 6048, 1.7, 1.7, 1.7, 100, 6400, 22, 80, 5, 5, 1},
    CameraSpec{"mini4_12", "Wide 12 MP",
               "1/1.3in CMOS \u00b7 24 mm eq \u00b7 12 MP (binned, 2 s interval)", "12 MP", kMini4Video, 9.7,
               7.3, 6.9, 4032, 3024, 1.7, 1.7, 1.7, 100, 6400, 6, 24, 2, 2, 1},
    CameraSpec{"lito_48", "Wide 48 MP", "1/1.3in CMOS \u00b7 24 mm eq \u00b7 48 MP \u00b7 f/1.7", "48 MP",
               kLitoVideo, 9.7, 7.3, 6.9, 8064, 6048, 1.7, 1.7, 1.7, 100, 6400, 22, 80, 5, 5, 1},
    CameraSpec{"lito_12", "Wide 12 MP",
               "1/1.3in CMOS \u00b7 24 mm eq \u00b7 12 MP (binned, 2 s interval)", "12 MP", kLitoVideo, 9.7,
               7.3, 6.9, 4032, 3024, 1.7, 1.7, 1.7, 100, 6400, 6, 24, 2, 2, 1},
};

// Adds up the sizes first so the result is allocated once, however many parts there are. The views
// need to live only until the call returns, because the text is copied.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  out.reserve(size);
  for (auto part : parts) out += part;
  return out;
}

// Copies the view into an owned string, so the JSON value does not depend on the table it came
// from.
JsonValue text(std::string_view s) { return JsonValue::str(std::string(s)); }
JsonValue number(double x) { return JsonValue::num(x); }
// JSON numbers are doubles here; whole values stay exact up to 2^53, far above the codes, minutes
// and grams in the drone table.
JsonValue whole(std::int64_t x) { return JsonValue::num(static_cast<double>(x)); }

}  // namespace

// The span covers static storage, so callers may keep it for the whole run.
std::span<const DroneSpec> drone_table() { return kDrones; }
std::span<const CameraSpec> camera_table() { return kCameras; }

// Linear scan over a handful of rows. No row has an empty id, so an empty string ends at the
// fallback just like an unknown one, and callers never have to handle a missing drone.
const DroneSpec& find_drone(std::string_view id) {
  for (const DroneSpec& drone : kDrones)
    if (drone.id == id) return drone;
  return kDrones.front();
}

const CameraSpec& find_camera(std::string_view id) {
  for (const CameraSpec& camera : kCameras)
    if (camera.id == id) return camera;
  return kCameras.front();
}

// An unknown drone id is resolved to the first row before the camera is chosen, so camera and
// drone always belong together. Notes are appended after whatever the caller already collected.
const CameraSpec& camera_for_params(const Params& params, std::vector<std::string>& notes) {
  const DroneSpec& drone = find_drone(params.drone);
  std::string_view chosen = drone.cams.front();
  // Only ids in this drone's own list count. With drone mini4p and camera tele70 nothing matches,
  // so chosen stays mini4_12, and since that is the default no lens note is added.
  for (std::string_view id : drone.cams)
    if (id == params.camera) chosen = id;
  const CameraSpec& camera = find_camera(chosen);
  // The default camera needs no note. Any other choice has to be set by hand, because the waypoint
  // file does not carry it.
  if (chosen != drone.cams.front())
    notes.push_back(concat({drone.name, " \u00b7 ", camera.name, " selected: set DJI Fly to ", camera.zoom,
                            " before starting (lens / photo size is not part of the waypoint file)."}));
  if (!drone.waypoints)
    notes.push_back(concat({drone.name,
                            " has no waypoint mode in DJI Fly - fly the exported KMZ with a third-party "
                            "app (Litchi, Dronelink \u2026); upload to DJI Fly is not possible."}));
  return camera;
}

// The id is left out of the object because cameras_json uses it as the key. base_iso repeats
// iso_min, so both change together when a row changes.
JsonValue camera_json(const CameraSpec& camera) {
  JsonValue modes = JsonValue::object();
  // Turns the mode list into an object keyed by label, so hasselblad gives 5.1K: 50, 4K: 120 and
  // FHD: 200. Labels within one camera should therefore stay distinct.
  for (const VideoMode& mode : camera.vid_max) json_set_key(modes, mode.label, number(mode.max_fps));
  return JsonValue::object({
      {"name", text(camera.name)},
      {"desc", text(camera.desc)},
      {"sensor_w", number(camera.sensor_w)},
      {"sensor_h", number(camera.sensor_h)},
      {"focal", number(camera.focal)},
      {"img_w", number(camera.img_w)},
      {"img_h", number(camera.img_h)},
      {"zoom", text(camera.zoom)},
      {"f_min", number(camera.f_min)},
      {"f_max", number(camera.f_max)},
      {"f_fixed", number(camera.f_fixed)},
      {"iso_min", number(camera.iso_min)},
      {"iso_max", number(camera.iso_max)},
      {"mb_jpg", number(camera.mb_jpg)},
      {"mb_raw", number(camera.mb_raw)},
      {"min_int_jpg", number(camera.min_int_jpg)},
      {"min_int_raw", number(camera.min_int_raw)},
      {"vid_max", std::move(modes)},
      {"base_iso", number(camera.iso_min)},
      {"min_focus", number(camera.min_focus)},
  });
}

// The cams list carries ids only, in the drone's order; they are the keys of the object from
// cameras_json, where the details are found.
JsonValue drone_json(const DroneSpec& drone) {
  JsonItems cams;
  cams.reserve(drone.cams.size());
  for (std::string_view id : drone.cams) cams.push_back(text(id));
  return JsonValue::object({
      {"name", text(drone.name)},
      {"cams", JsonValue::list(std::move(cams))},
      {"wp_speed", number(drone.wp_speed)},
      {"air_max", number(drone.air_max)},
      {"sport", number(drone.sport)},
      {"wind", number(drone.wind)},
      {"rated_min", whole(drone.rated_min)},
      {"battery", number(drone.battery)},
      {"pitch_min", number(drone.pitch_min)},
      {"pitch_max", number(drone.pitch_max)},
      {"waypoints", JsonValue::boolean(drone.waypoints)},
      {"enum", whole(drone.enum_code)},
      {"sub", whole(drone.sub)},
      {"weight", whole(drone.weight)},
      {"note", text(drone.note)},
  });
}

JsonValue cameras_json() {
  JsonValue out = JsonValue::object();
  for (const CameraSpec& camera : kCameras) json_set_key(out, camera.id, camera_json(camera));
  return out;
}

JsonValue drones_json() {
  JsonValue out = JsonValue::object();
  for (const DroneSpec& drone : kDrones) json_set_key(out, drone.id, drone_json(drone));
  return out;
}

// A preset name wins over sun and cloud. An empty or unknown name matches nothing and falls
// through to the derived light, which never yields shade.
LightPreset resolve_scene_light(const Params& params) {
  struct Named {
    std::string_view name;
    double ev;
  };
  static constexpr std::array kPresets{Named{"sunny", 15}, Named{"hazy", 14},  Named{"overcast", 12},
                                       Named{"shade", 11}, Named{"golden", 10}, Named{"dusk", 8}};
  for (const Named& preset : kPresets)
    if (params.scene_light == preset.name) return {preset.ev, std::string(preset.name)};

  const double sun = params.sun_elev;
  // The comparison is negated so that NaN takes this branch as well; a plain sun <= -90 test would
  // let it through.
  if (!(sun > -90.0)) return {15, "sunny"};  // not given (NaN included)
  double cloud = params.cloud;
  if (!(cloud >= 0.0)) cloud = 20.0;  // negative or NaN: a typical sky
  // The sun is tested before the clouds, so a low sun decides alone: elevation 5 with 90 % cloud
  // is golden, not overcast. Dusk derived here is EV 7, one stop darker than the named dusk
  // preset. Higher up, cloud 50 gives hazy, and exactly 75 is still hazy because the tests are
  // strict.
  if (sun < 0.0) return {7, "dusk"};
  if (sun < 10.0) return {10, "golden"};
  if (cloud > 75.0) return {12, "overcast"};
  if (cloud > 35.0) return {14, "hazy"};
  return {15, "sunny"};
}

// Projects the four sensor corners through the lens onto flat ground, first as distances forward
// and sideways from the aircraft, then turned by the heading and moved to x, y. A pitch of -90,
// anything steeper, or NaN counts as straight down.
Footprint camera_footprint_corners(double x, double y, double heading_deg, double height_m,
                                   const CameraSpec& camera, double gimbal_pitch_deg) {
  // Depression below the horizon; anything flatter than 5 degrees (an upward
  // tilt included) is drawn as 5 degrees down so the far edge stays on the ground.
  double depression = gimbal_pitch_deg > -90.0 ? -gimbal_pitch_deg : 90.0;
  // A pitch of -45 becomes 45 degrees of depression, while +20 becomes -20 and is raised to 5.
  depression = larger_or_nan(depression, 5.0);
  // A height of zero or below would shrink the footprint to a point or mirror it, so at least 1 m
  // is used.
  const double h = larger_or_nan(height_m, 1.0);

  const double f = camera.focal;
  const double half_w = camera.sensor_w / 2.0;
  const double half_v = camera.sensor_h / 2.0;
  const double sin_d = std::sin(depression * kDegToRad);
  const double cos_d = std::cos(depression * kDegToRad);
  // A ray at or above the horizon meets the ground very far away, not never.
  const double floor_denominator = 0.001 * f;
  // These are the downward parts of the rays through the far and near image edges; dividing by
  // them scales each ray to the ground. With hasselblad at 20 degrees, the far edge gives 4.20 -
  // 6.11, which is negative and would put the corner behind the aircraft, so the floor of 0.0123
  // replaces it.
  const double d_far = larger_or_nan(floor_denominator, f * sin_d - half_v * cos_d);
  const double d_near = larger_or_nan(floor_denominator, f * sin_d + half_v * cos_d);
  // Looking straight down from 100 m with hasselblad, the forward reach is 100 * 6.5 / 12.29 =
  // 52.9 m and the half width 100 * 8.65 / 12.29 = 70.4 m. The near edge then lies at -52.9 m,
  // behind the aircraft.
  const double a_far = h * (f * cos_d + half_v * sin_d) / d_far;
  const double a_near = h * (f * cos_d - half_v * sin_d) / d_near;
  const double b_far = h * half_w / d_far;
  const double b_near = h * half_w / d_near;

  // (forward, sideways to the right) in corner order.
  const std::array<std::array<double, 2>, 4> offsets{
      {{a_far, -b_far}, {a_far, b_far}, {a_near, b_near}, {a_near, -b_near}}};
  // Limits each corner to six heights from the point below the aircraft. Without it, a far edge
  // near the horizon would land many kilometres away, for instance over 100 km at 100 m height.
  const double cap = 6.0 * h;
  const double sin_h = std::sin(heading_deg * kDegToRad);
  const double cos_h = std::cos(heading_deg * kDegToRad);
  Footprint out;
  for (std::size_t i = 0; i < 4; ++i) {
    double a = offsets[i][0];
    double b = offsets[i][1];
    const double length = accurate_length(a, b);
    if (length > cap) {
      // Both parts shrink by the same ratio, so the corner keeps its direction and only moves
      // closer.
      a *= cap / length;
      b *= cap / length;
    }
    // Heading is clockwise from north. At 0, forward adds to y and right adds to x; at 90, forward
    // adds to x and right subtracts from y.
    out.corners[i] = {x + a * sin_h + b * cos_h, y + a * cos_h - b * sin_h};
  }
  return out;
}

// On hasselblad, aperture 0 gives 4, a wish of 16 is cut to 11 and a wish of 2 is raised to 2.8.
double exposure_f_number(const CameraSpec& camera, const Params& params) {
  if (camera.f_fixed != 0.0) return camera.f_fixed;
  const double wanted =
      params.aperture > 0.0 ? params.aperture : (camera.f_min < camera.f_max ? 4.0 : camera.f_min);
  return larger_or_nan(smaller_or_nan(wanted, camera.f_max), camera.f_min);
}

// With EV 15, f/4, no filter and no compensation the factor is 16 * 100 / 32768 = 0.0488, so
// 1/2048 s needs ISO 100. A 3-stop filter multiplies that by 8.
double exposure_iso_factor(const Params& params, double f_number, double ev) {
  return std::exp2(-params.ev_comp) * std::exp2(static_cast<double>(params.nd_filter)) * f_number *
         f_number * 100.0 / std::exp2(ev);
}

void append_filter_factor(std::string& out, double stops) {
  // Shifting by 62 is the largest power of two a signed 64-bit integer holds. Fractions, negative
  // stops and NaN fail this test and take the rounded path: 2.5 stops gives 5.65685.
  if (stops >= 0.0 && stops <= 62.0 && stops == std::floor(stops)) {
    append_int(out, std::int64_t{1} << static_cast<int>(stops));
    return;
  }
  append_significant(out, std::exp2(stops), 6);
}

double exposure_time_s(double shutter_denom) { return 1.0 / larger_ignoring_nan(0.05, shutter_denom); }

// An exposure of exactly 0.25 s still gives no hold, while 0.5 s gives 0.8 s.
double stop_exposure_hold_s(double exposure_s) {
  return exposure_s > kStopHoldAboveS ? exposure_s + kLongExposureStoreS : 0.0;
}

// This is a lower bound for the caller to combine with the camera's own minimum interval. Exactly
// 0.5 s gives 0, and 1 s gives 1.3 s.
double moving_exposure_interval_s(double exposure_s) {
  return exposure_s > kMovingIntervalAboveS ? exposure_s + kLongExposureStoreS : 0.0;
}

// A shortest interval of 2 s is planned as 2.4 s.
double planned_photo_interval_s(double shortest_s) {
  return shortest_s * kPhotoIntervalFactor + kPhotoIntervalSlackS;
}

// With denominator 2 and a hover of 1 s the stop takes 0.8 + 1 + 0.6 = 2.4 s; at 1/100 s the hold
// drops out and 1.6 s remain.
double stop_photo_time_s(const Params& params) {
  return stop_exposure_hold_s(exposure_time_s(params.shutter_denom)) + params.hover_time + kStopTriggerS;
}

std::optional<std::string> rated_wind_warning(const Params& params) {
  const DroneSpec& drone = find_drone(params.drone);
  // Wind equal to the rating gives no warning, and neither does NaN. An unknown drone id is judged
  // by the first row's rating.
  if (!(params.wind_speed > drone.wind)) return std::nullopt;
  return "Wind " + format_fixed(params.wind_speed, 0) + " m/s exceeds the " + std::string(drone.name) +
         "'s rated wind resistance (" + format_fixed(drone.wind, 1) + " m/s) - do not fly.";
}
