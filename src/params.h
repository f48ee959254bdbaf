// The planning parameter record: 117 request keys with their defaults, the
// setter that converts loosely typed request values, the key table that the
// meta reply lists, and the sizes' ranges the panel offers. Plain data: no
// validation beyond refusing a number that is not finite, no clamping, no
// derived fields; each planner decides what a value means, the overlaps
// through clamp_overlap. No I/O, no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <optional>
#include <vector>

#include "json.h"

// The one list of keys, in the order the record, the request and the meta
// reply use. Each entry is (key, default); the struct fields, the defaults and
// the lookup table are all generated from these four lists.
#define QV_PARAM_DECIMALS(X)          \
  X(altitude, 80.0)                   \
  X(target_gsd, 0.0)                  \
  X(front_overlap, 80.0)              \
  X(side_overlap, 70.0)               \
  X(course, -1.0)                     \
  X(margin, -1.0)                     \
  X(heading_custom, 0.0)              \
  X(gimbal_pitch, -90.0)              \
  X(side_pitch, -45.0)                \
  X(obj_height, 20.0)                 \
  X(obj_diameter, 20.0)               \
  X(orbit_distance, 0.0)              \
  X(ring_min_height, 0.0)             \
  X(ring_max_height, 0.0)             \
  X(orbit_start, -1.0)                \
  X(orbit_max_step, 12.0)             \
  X(facade_distance, 10.0)            \
  X(facade_base, 3.0)                 \
  X(facade_top, 20.0)                 \
  X(facade_pitch, 0.0)                \
  X(aperture, 0.0)                    \
  X(ev_comp, 0.0)                     \
  X(sun_elev, -99.0)                  \
  X(cloud, -1.0)                      \
  X(wind_speed, -1.0)                 \
  X(wind_dir, -1.0)                   \
  X(speed, 0.0)                       \
  X(shutter_denom, 1000.0)            \
  X(max_blur_px, 0.5)                 \
  X(min_photo_interval, 0.7)          \
  X(hover_time, 1.0)                  \
  X(accel, 2.0)                       \
  X(max_agl, 120.0)                   \
  X(min_height, 15.0)                 \
  X(max_speed, 15.0)                  \
  X(transit_speed, 10.0)              \
  X(takeoff_security_height, 20.0)    \
  X(battery_minutes, 22.0)            \
  X(terrain_step, 40.0)               \
  X(vid_tension, 0.8)                 \
  X(vid_speed, 4.0)                   \
  X(vid_ease, 0.6)                    \
  X(vid_accel, 0.8)                   \
  X(vid_lat_acc, 1.2)                 \
  X(vid_max_climb, 2.5)               \
  X(vid_yaw_smooth, 0.6)              \
  X(vid_pitch_smooth, 0.6)            \
  X(vid_max_yaw_rate, 25.0)           \
  X(vid_max_pitch_rate, 12.0)         \
  X(vid_key_dt, 2.0)                  \
  X(vid_angle, 180.0)                 \
  X(fast_shutter_max, 8000.0)         \
  X(fp_height, 60.0)                  \
  X(fp_top, 0.0)                      \
  X(pano_dir, 0.0)                    \
  X(pano_len, 120.0)                  \
  X(pano_dist, 100.0)                 \
  X(pano_height, 30.0)                \
  X(pano_pitch, 0.0)

#define QV_PARAM_WHOLES(X) \
  X(side_every, 0)         \
  X(orbit_rings, 0)        \
  X(iso, 0)                \
  X(wb_kelvin, 5600)       \
  X(nd_filter, 0)          \
  X(max_waypoints, 200)    \
  X(resume_mission, 1)     \
  X(resume_wp, 1)          \
  X(resume_back, 0)        \
  X(pano_up, 0)            \
  X(pano_down, 0)          \
  X(vid_fps, 30)           \
  X(drone_enum, 68)        \
  X(drone_sub_enum, 0)     \
  X(fast_iso_max, 800)

#define QV_PARAM_FLAGS(X)        \
  X(crosshatch, false)           \
  X(side_shots, false)           \
  X(side_slope, false)           \
  X(orbit_top_cap, true)         \
  X(wind_opt, true)              \
  X(balance, true)               \
  X(zones_only, false)           \
  X(resume_on, false)            \
  X(terrain_follow, false)       \
  X(vid_closed, false)           \
  X(vid_rec, true)               \
  X(vid_gimbal_actions, false)

#define QV_PARAM_TEXTS(X)            \
  X(mission_type, "grid")            \
  X(camera, "hasselblad")            \
  X(drone, "m3p")                    \
  X(grid_pattern, "single")          \
  X(image_orientation, "across")     \
  X(heading_mode, "follow")          \
  X(side_sides, "both")              \
  X(orbit_direction, "cw")           \
  X(facade_side, "left")             \
  X(photo_format, "jpeg")            \
  X(wb, "sunny")                     \
  X(focus_mode, "auto")              \
  X(scene_light, "auto")             \
  X(zones, "[]")                     \
  X(capture_mode, "distance")        \
  X(finish_action, "goHome")         \
  X(rc_lost_action, "goBack")        \
  X(terrain_dataset, "srtm30m")      \
  X(autofix, "")                     \
  X(entry, "")                       \
  X(vpts, "[]")                      \
  X(vpois, "[]")                     \
  X(vid_cam, "planned")              \
  X(vid_res, "4K")                   \
  X(vid_codec, "h265")               \
  X(obj_capture, "stop")             \
  X(cap_ack, "")                     \
  X(head_ack, "")                    \
  X(area_circle, "")                 \
  X(path_order, "")                  \
  X(path_rev, "")

// Plain record; a default-constructed Params holds every default.
struct Params {
#define QV_PARAM_DECIMAL_FIELD(key, value) double key = value;
#define QV_PARAM_WHOLE_FIELD(key, value) std::int64_t key = value;
#define QV_PARAM_FLAG_FIELD(key, value) bool key = value;
#define QV_PARAM_TEXT_FIELD(key, value) std::string key = value;
  QV_PARAM_DECIMALS(QV_PARAM_DECIMAL_FIELD)
  QV_PARAM_WHOLES(QV_PARAM_WHOLE_FIELD)
  QV_PARAM_FLAGS(QV_PARAM_FLAG_FIELD)
  QV_PARAM_TEXTS(QV_PARAM_TEXT_FIELD)
#undef QV_PARAM_DECIMAL_FIELD
#undef QV_PARAM_WHOLE_FIELD
#undef QV_PARAM_FLAG_FIELD
#undef QV_PARAM_TEXT_FIELD
};

enum class ParamKind : std::uint8_t { Decimal, Whole, Flag, Text };

// One key of the record: its name, its kind and where it lives in Params.
struct ParamField {
  std::string_view key;
  ParamKind kind;
  std::variant<double Params::*, std::int64_t Params::*, bool Params::*, std::string Params::*>
      member;
};

// All 117 keys in record order (decimals, whole numbers, flags, texts).
std::span<const ParamField> param_fields();

// The field of a key (exact bytes, case-sensitive), or nullptr.
const ParamField* find_param_field(std::string_view key);

// The value of one field as JSON: a number (whole numbers as doubles), a
// flag, or a text (JSON-holding texts stay texts).
JsonValue param_json_value(const Params& params, const ParamField& field);

// All 117 keys in record order with their values, as the meta reply lists them.
JsonValue params_to_json(const Params& params);

Params default_params();

// Converts `value` by the kind of `key` and stores it. Unknown keys succeed
// and change nothing; a failed conversion, or a `shutter_denom` that is NaN or
// infinite, returns its message and leaves the field as it was.
std::expected<void, std::string> set_param(Params& params, std::string_view key,
                                           const JsonValue& value);

// Defaults, then every entry of a request object in order (null and empty
// text skipped), then the legacy rewrites. `request` may be null or not an
// object: the defaults stay. The first conversion error wins.
std::expected<Params, std::string> params_from_json(const JsonValue* request);

Params clone_params(const Params& params);

// A front or side overlap (%) as every planner flies it: limited to [0, 95],
// so neighbouring photos always keep a gap; NaN stays NaN.
double clamp_overlap(double percent);

// A size the panel offers as a slider: its label and range there, read from
// the one range file the page reads too. `automatic`: the value at or below
// which the planner chooses the size itself.
struct SizeRange {
  std::string key;
  double Params::*field = nullptr;
  std::string label;
  double min = 0.0;
  double max = 0.0;
  std::optional<double> automatic;
  std::vector<std::string> types;  // the mission types whose planner reads it; empty: every type
  bool zero_refused = false;       // 0 m or less has a refusal of its own (a height, the height limit)
  bool lower_kept = false;         // a smaller value only lowers what is flown: never refused
  bool open_top = false;           // any larger value can be set on the map: only min is checked
  std::string unit = "m";          // as the panel writes it
};
std::span<const SizeRange> size_ranges();

// The range of a number the zone editor offers, from the same file.
struct ZoneNumberRange {
  std::string label;
  double min = 0.0;
  double max = 0.0;
};
const ZoneNumberRange& zone_altitude_factor_range();
