// The built-in drone and camera catalogue, the scene light presets and the
// ground footprint of one photo. The tables are constant data with static
// lifetime: lookups hand out references to rows and nothing changes a row.
// Pure functions only; no I/O, no state, no failures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "params.h"

// One video mode of a camera: resolution label and its highest frame rate.
struct VideoMode {
  std::string_view label;
  double max_fps;
};

struct DroneSpec {
  std::string_view id;
  std::string_view name;
  std::span<const std::string_view> cams;  // first = the drone's default camera
  double wp_speed;   // m/s, highest speed of waypoint legs
  double air_max;    // m/s, highest airspeed
  double sport;      // m/s, shown on the page only
  double wind;       // m/s, rated wind resistance
  std::int64_t rated_min;
  double battery;    // usable minutes per battery
  double pitch_min;  // degrees, gimbal range used in planning
  double pitch_max;
  bool waypoints;           // has a waypoint mode in DJI Fly
  std::int64_t enum_code;   // "enum": drone model code of the mission file
  std::int64_t sub;         // payload sub-model code
  std::int64_t weight;      // grams
  std::string_view note;
};

struct CameraSpec {
  std::string_view id;
  std::string_view name;
  std::string_view desc;
  std::string_view zoom;  // lens or photo size to pick in DJI Fly
  std::span<const VideoMode> vid_max;
  double sensor_w;  // mm, same image side as img_w
  double sensor_h;  // mm, same image side as img_h
  double focal;     // mm
  double img_w;     // px
  double img_h;     // px
  double f_min;
  double f_max;
  double f_fixed;  // 0 = adjustable aperture
  double iso_min;
  double iso_max;
  double mb_jpg;
  double mb_raw;
  double min_int_jpg;  // s
  double min_int_raw;  // s
  double min_focus;    // m
};

// The tables in catalogue order (drones m3p first, cameras hasselblad first).
std::span<const DroneSpec> drone_table();
std::span<const CameraSpec> camera_table();

// Exact, case-sensitive id match; an unknown id gives the first row.
const DroneSpec& find_drone(std::string_view id);

// "Wind 14 m/s exceeds the …'s rated wind resistance (12.0 m/s) - do not fly."
// for a typed or forecast wind above the drone's rating: every mission type
// says it.
std::optional<std::string> rated_wind_warning(const Params& params);
const CameraSpec& find_camera(std::string_view id);

// The camera the mission flies: the requested one when the drone carries it,
// else the drone's default. Appends the lens-selection and no-waypoint-mode
// notes to `notes`; never changes `params`.
const CameraSpec& camera_for_params(const Params& params, std::vector<std::string>& notes);

// The catalogue as the web page reads it: objects keyed by id, in table order.
JsonValue camera_json(const CameraSpec& camera);
JsonValue drone_json(const DroneSpec& drone);
JsonValue cameras_json();
JsonValue drones_json();

struct LightPreset {
  double ev = 15.0;  // exposure value at ISO 100
  std::string name = "sunny";
};

// The preset named by `scene_light`, else the light derived from `sun_elev`
// and `cloud`.
LightPreset resolve_scene_light(const Params& params);

// The one exposure model the camera advice and the capture solver share.
// f-number: a fixed aperture wins; else `aperture` (0 reads as f/4, or f_min on
// a lens with a single f-number) kept within f_min..f_max.
double exposure_f_number(const CameraSpec& camera, const Params& params);
// ISO needed per unit of shutter denominator at ISO-100 exposure value `ev`:
// the ISO for 1/d s is factor * d. A fitted ND filter raises it, a positive
// `ev_comp` lowers it.
double exposure_iso_factor(const Params& params, double f_number, double ev);
// 2^stops as an ND filter factor ("8" for 3 stops): exact for 0..62 whole
// stops, six significant digits otherwise.
void append_filter_factor(std::string& out, double stops);

// Exposure time in seconds for a shutter denominator, 1/max(0.05, d): the
// floor keeps a zero, negative or missing denominator to a 20 s exposure
// instead of an endless one.
double exposure_time_s(double shutter_denom);
// Long exposures: the camera needs the exposure and 0.3 s more to store the
// photo, so a stop holds the aircraft for that after the trigger once the
// exposure passes a quarter second, and in motion the shortest interval
// between photos grows by it once the exposure passes half a second.
inline constexpr double kLongExposureStoreS = 0.3;
inline constexpr double kStopHoldAboveS = 0.25;
inline constexpr double kMovingIntervalAboveS = 0.5;
// The hold after a stop photo's trigger; 0 for a short exposure.
double stop_exposure_hold_s(double exposure_s);
// The floor a long exposure sets on the interval between photos in motion; 0
// for a short exposure.
double moving_exposure_interval_s(double exposure_s);
// Photos in motion are planned 15 % and 0.1 s further apart than the shortest
// interval the camera and the settings allow, so a photo slow to store never
// makes the camera skip the next one.
inline constexpr double kPhotoIntervalFactor = 1.15;
inline constexpr double kPhotoIntervalSlackS = 0.1;
// The interval planned for a shortest interval; at least 0.1 s for a shortest
// interval of 0 or more, NaN for NaN.
double planned_photo_interval_s(double shortest_s);
// A stop photo is triggered once the aircraft has hovered; the trigger takes
// this long before the aircraft may move on (or hold for a long exposure).
inline constexpr double kStopTriggerS = 0.6;
// The time one stop photo holds the aircraft: the hold after a long exposure,
// the hover before the trigger and the trigger itself.
double stop_photo_time_s(const Params& params);

struct GroundPoint {
  double x = 0.0;  // metres east
  double y = 0.0;  // metres north
};

// Ground corners of one photo in the order far-left, far-right, near-right,
// near-left (far/near along the heading, left/right facing it).
struct Footprint {
  std::array<GroundPoint, 4> corners;
};

Footprint camera_footprint_corners(double x, double y, double heading_deg, double height_m,
                                   const CameraSpec& camera, double gimbal_pitch_deg);
