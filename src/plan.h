// Plan records: the plan, its missions, waypoints and photo poses, the photo
// lines planners hand over, and the small helpers every planner shares on
// them (empty plan, deep copies, leg time, mission sums, the local plane, the
// photo-line builders, the readers of a request's points and the mission
// centre). Plain values and pure functions: no I/O, no locks, nothing kept
// between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cam.h"
#include "geometry.h"
#include "json.h"
#include "params.h"

// ---------------------------------------------------------------------------
// Points and the local plane

// A latitude/longitude pair in degrees.
struct LatLon {
  double lat = 0.0;
  double lon = 0.0;
};

// A point of a plan's local plane: x east, y north, z above the takeoff point,
// metres. Two-dimensional local points are GroundPoint (cam.h).
struct LocalPoint {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

inline constexpr double kEarthRadiusM = 6378137.0;

// Origin of a local plane; cos_lat0 is the east scale.
struct LocalOrigin {
  double lat0 = 0.0;
  double lon0 = 0.0;
  double cos_lat0 = 1.0;
};

// cos_lat0 = cos(lat0 * pi/180).
LocalOrigin make_local_origin(double lat0, double lon0);

// x = (lon - lon0) * pi/180 * R * cos_lat0, y = (lat - lat0) * pi/180 * R,
// evaluated left to right so every caller gets the same bits.
GroundPoint to_local(const LocalOrigin& origin, double lat, double lon);

// lat = lat0 + y / R * 180/pi, lon = lon0 + x / (R * cos_lat0) * 180/pi.
LatLon to_lat_lon(const LocalOrigin& origin, double x, double y);

// Mean latitude and longitude of the points, each a compensated sum divided
// by the count (longitudes as mean_longitude); the points must not be empty.
LatLon mean_lat_lon(std::span<const LatLon> points);

// Longitudes across the 180th meridian: lon - lon0 taken the short way round
// (unchanged within [-180, 180]), a longitude brought back into [-180, 180],
// and the mean of longitudes that, when they span more than 180 degrees, is
// taken over their short-way offsets from the first one.
double longitude_offset(double lon, double lon0);
double wrap_longitude(double lon);
double mean_longitude(std::span<const double> lons);

// ---------------------------------------------------------------------------
// Outlines that cannot be meant

// The most points an outline may have (the import's limit too).
inline constexpr std::size_t kOutlinePointLimit = 5000;
// The widest outline or line planned at once, metres across.
inline constexpr double kOutlineExtentLimitM = 50000.0;

// "The outline has {n} points - at most 5000 are allowed. Simplify it first."
std::string outline_point_limit_error(std::size_t count);

// The width of a set of points in the plane about their mean point, metres.
double points_across_m(std::span<const LatLon> points);

// The refusal of an outline (closed) or a line (open) before planning: more
// points than the limit (outlines only), wider than the extent limit in the
// plane about its mean point, or an outline whose edges cross. None when it
// can be planned.
std::optional<std::string> check_outline(std::span<const LatLon> points, bool closed);

// ---------------------------------------------------------------------------
// Records owned by neighbouring subsystems that a plan holds

// Per-shot rate record of a video plan; held and copied here, read elsewhere.
struct VideoDiagnostics {
  std::vector<double> yaw_rate;    // deg/s per timeline sample
  std::vector<double> pitch_rate;  // deg/s per timeline sample
  std::vector<std::size_t> segment;  // key-point index of every sample
  std::vector<double> point_speed;  // m/s per key point
  double yaw_peak = 0.0;
  double pitch_peak = 0.0;
  double duration = 0.0;  // s
  std::size_t slow_segments = 0;
};

VideoDiagnostics clone_video_diagnostics(const VideoDiagnostics& diagnostics);

// The optional launch site of a request; lat/lon unused when not present.
struct TakeoffPoint {
  bool present = false;
  double lat = 0.0;
  double lon = 0.0;
};

// The drawn geometry of one request; empty lists are stored as absent.
struct MissionGeometry {
  std::optional<LatLon> poi;
  std::optional<std::vector<LatLon>> polygon;
  std::optional<std::vector<LatLon>> facade;
};

// Readers of a request's points (plan_request.cpp).

// "lat,lon" (blanks allowed around each number) placed in the local plane;
// none when either part is not a number.
std::optional<GroundPoint> parse_lat_lon_text(std::string_view text, const LocalOrigin& origin);

// The drawn item a point belongs to, as a refusal names it.
enum class PointOwner { Outline, Line, Poi, LaunchSite, VideoPath, Zone };

// A JSON list of [lat, lon] pairs with lenient number conversion.
std::expected<std::vector<LatLon>, std::string> parse_polygon_json(const JsonValue& value,
                                                                   PointOwner owner = PointOwner::Outline);
// A point whose latitude or longitude no number is read from (a hand-edited "abc").
std::string not_a_position_text(PointOwner owner, const JsonValue& value);

// Positions that can be planned: finite, latitude within [-90, 90], longitude
// within [-540, 540] (a map panned across the 180th meridian gives longitudes
// past it; the local plane wraps them back). None when the point is one.
std::optional<std::string> check_position(PointOwner owner, const LatLon& point);

// Points within 0.1 degrees of a pole, where the local plane of a plan no
// longer holds; also a plan whose waypoints were carried past one.
std::optional<std::string> check_near_pole(std::span<const LatLon> points);
struct Plan;
std::optional<std::string> check_waypoints_off_pole(const Plan& plan);

// The positions a request carries in its parameters that the mission type
// plans from: the video key points and points of interest of a video, the
// detail-zone corners of an area map. Items the planners cannot read at all
// are left to their own messages.
std::optional<std::string> check_param_positions(const Params& params);

// Where the launch site is assumed when a request gives none, by mission type:
// the point (pano, orbit, footprint), the mean video key point, the mean facade
// point, else the area centroid of the polygon.
std::optional<LatLon> find_mission_centre(const Params& params, const MissionGeometry& geometry);

// A launch site farther than this from what a request plans is one left from
// another job: the flights to and from it would be the whole mission.
inline constexpr double kLaunchSiteReachM = 10000.0;

// How far the launch site is from the drawing the mission type plans from
// (the point, the video key points, the facade line or the area, inside it
// counting 0); none when the request holds no such drawing.
std::optional<double> launch_site_distance_m(const Params& params, const MissionGeometry& geometry,
                                             const LatLon& site);

// The refusal of a launch site beyond kLaunchSiteReachM, given the nearest
// distance of the missions planned from it (none: nothing to measure).
std::optional<std::string> check_launch_site_reach(std::optional<double> distance_m);

// Beyond this every flight spends minutes on the way to the work and back,
// which the battery warnings alone do not explain.
inline constexpr double kLaunchSiteFarM = 1000.0;

// Simulated flight of one mission. Field names are the keys of the plan
// answer's "sim" object.
struct FlightTrace {
  std::vector<double> t;   // sample times, s
  std::vector<double> s;   // path distances, m
  std::vector<double> hd;  // headings, degrees (continuous)
  std::vector<double> pt;  // gimbal pitches, degrees
  std::vector<double> ph;  // photo times, s
  double T = 0.0;          // total seconds
};

// ---------------------------------------------------------------------------
// Grid footprint (computed by compute_grid_footprint in grid.h; every plan
// keeps one, so the record lives with the plan records)

struct SideLookConfig {
  std::optional<double> reach;  // m; only when pitch < -5
  double pitch = 0.0;           // degrees
  double slant_distance = 0.0;  // m, at most 250
  double side_gsd = 0.0;        // m per pixel
  double side_spacing = 0.0;    // m, at least 0.5
  std::int64_t side_every = 1;  // a side shot every this many photo points
};

struct GridFootprint {
  std::optional<SideLookConfig> side_look;
  const CameraSpec* camera = nullptr;  // a catalogue row, never owned
  double altitude = 0.0;               // m above home, after the cap
  double gsd = 0.0;                    // m per pixel
  double footprint_across = 0.0;       // m
  double footprint_along = 0.0;        // m
  double line_spacing = 0.0;           // m
  double photo_spacing = 0.0;          // m
};

// ---------------------------------------------------------------------------
// Waypoint and its sub-records

// An optional value kept on the heap: a waypoint without it pays one pointer.
// Copies are deep, so copied waypoints never share it.
template <class T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}
  HeapOptional(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  HeapOptional(const HeapOptional& other)
      : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) {
    ptr_.reset();
    return *this;
  }
  HeapOptional& operator=(T value) {
    ptr_ = std::make_unique<T>(std::move(value));
    return *this;
  }

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T& value() {
    if (!ptr_) throw std::bad_optional_access();
    return *ptr_;
  }
  const T& value() const {
    if (!ptr_) throw std::bad_optional_access();
    return *ptr_;
  }
  template <class... Args>
  T& emplace(Args&&... args) {
    ptr_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *ptr_;
  }
  void reset() { ptr_.reset(); }

 private:
  std::unique_ptr<T> ptr_;
};

// WPML turn modes ("waypointTurnMode").
enum class TurnMode : std::uint8_t {
  CoordinateTurn,
  ToPointAndStopWithDiscontinuityCurvature,
  ToPointAndStopWithContinuityCurvature,
  ToPointAndPassWithContinuityCurvature,
};
std::string_view turn_mode_text(TurnMode mode);

// Heading rotation of a waypoint ("waypointHeadingPathMode").
enum class TurnDirection : std::uint8_t { Clockwise, CounterClockwise };
std::string_view turn_direction_text(TurnDirection direction);

// Heading mode asked for by a waypoint; only FollowWayline changes the file.
enum class HeadingMode : std::uint8_t { FollowWayline, SmoothTransition };
std::string_view heading_mode_text(HeadingMode mode);

// One side-look aim: "left" or "right" and the camera heading of the shot.
struct SideAim {
  std::string name;
  double yaw = 0.0;
};

// Side-look shots to be taken at a waypoint (expanded by plan assembly).
struct SideStop {
  std::optional<double> left_pitch;   // for aims whose name starts with "l"
  std::optional<double> right_pitch;  // for every other aim
  std::vector<SideAim> shots;         // in the order they are taken
  double track_yaw = 0.0;             // direction of the flight line
  double side_pitch = 0.0;            // when the matching override is absent
};

// On a waypoint made by that expansion: the stop's data and the aim it shoots.
struct SideShot : SideStop {
  std::string side;
};

// Everything side-look a waypoint may carry, behind one pointer.
struct WaypointSide {
  std::optional<SideStop> side_stop;
  std::optional<SideShot> side_shot;
  std::optional<GroundPoint> stop_anchor;  // the stop's own waypoint position
};

// A chained item's parameters and statistics, shared by all its waypoints.
struct ChainItem {
  Params params;
  JsonValue stats;
};

// Chain data of one waypoint: the shared item plus this waypoint's own flags.
struct ChainContext {
  std::shared_ptr<const ChainItem> item;
  bool stop_and_shoot : 1 = false;
  bool video : 1 = false;
  bool first : 1 = false;  // first waypoint of one of the item's missions
  bool last : 1 = false;   // last waypoint of one of the item's missions
};

struct Waypoint {
  double x = 0.0;  // m east
  double y = 0.0;  // m north
  double z = 0.0;  // m above the takeoff point
  double heading = 0.0;
  double pitch = 0.0;
  double lat = 0.0;
  double lon = 0.0;
  double time = 0.0;  // s along a video shot
  double hold = 0.0;  // s

  std::optional<double> speed;             // m/s of the leg starting here
  std::optional<double> trigger_distance;  // m between photos of the group starting here
  std::optional<double> trigger_interval;  // s between photos of the group starting here
  std::optional<double> turn_damping;      // m
  std::optional<std::int64_t> capture_end;   // index of the group's last waypoint
  std::optional<std::int64_t> capture_span;  // run ends this many waypoints later
  HeapOptional<GroundPoint> look_at;  // video keyframes only
  HeapOptional<WaypointSide> side;
  HeapOptional<std::vector<double>> shot_pitches;  // one photo per pitch
  std::optional<ChainContext> chain_context;
  std::optional<TurnMode> turn_mode;
  std::optional<TurnDirection> turn_direction;
  std::optional<HeadingMode> heading_mode;

  bool photo : 1 = false;
  bool first_of_line : 1 = false;
  bool no_actions : 1 = false;
  bool flown_through : 1 = false;
  bool transit_heading : 1 = false;
  bool keyframe : 1 = false;
  bool side_photo : 1 = false;
  bool in_stop : 1 = false;
  bool stop_start : 1 = false;
  bool stop_end : 1 = false;
};

struct PhotoPose {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double yaw = 0.0;
  double pitch = 0.0;
};

// A run of waypoints handed by a planner to plan assembly.
struct PhotoLine {
  std::optional<std::int64_t> side_photos;
  std::vector<Waypoint> waypoints;
  std::vector<PhotoPose> poses;
  std::string group_id;  // empty reads as "path"
  std::string label;     // empty reads as "Path"
  double length_m = 0.0;
  double time_s = 0.0;
  bool follows_direction = false;
};

struct LineGroup {
  std::string id;
  std::string label;
  std::int64_t lines = 0;
  std::int64_t photos = 0;
  bool rev = false;
};

// An armed automatic fix that had nothing to do.
struct IdleFix {
  std::optional<std::string> name;  // the chained plan it belongs to
  std::string code;
};

struct Mission {
  std::optional<std::int64_t> former_number;    // 1-based, before a resume
  std::optional<std::int64_t> resume_start_wp;  // 1-based
  std::vector<Waypoint> waypoints;
  std::vector<PhotoPose> poses;
  // One entry per pose; nullptr draws no footprint for that photo.
  std::optional<std::vector<const CameraSpec*>> photo_cameras;
  std::optional<std::vector<std::string>> names;
  std::optional<FlightTrace> trace;
  double time_s = 0.0;
  double distance_m = 0.0;
};

struct Plan {
  std::string mission_type;
  std::string name;
  Params params;
  double lat0 = 0.0;
  double lon0 = 0.0;
  double cos_lat0 = 1.0;
  std::optional<GroundPoint> takeoff;
  std::optional<LatLon> takeoff_ll;
  bool takeoff_assumed = false;
  std::vector<GroundPoint> outline;
  std::optional<std::vector<LatLon>> outline_ll;
  GridFootprint footprint;
  std::optional<LatLon> poi_ll;
  // The mission's subject: orbit centre, panorama or footprint centre, facade
  // middle point, first video key point.
  std::optional<LatLon> subject_ll;
  std::vector<Mission> missions;
  std::vector<LineGroup> groups;
  std::vector<std::pair<std::string, std::vector<LineGroup>>> groups_by;
  std::vector<std::string> warnings;
  JsonValue stats = JsonValue::object();
  JsonValue camera;
  std::optional<JsonValue> resume;
  std::optional<JsonValue> poi;
  std::optional<JsonValue> facade;
  std::optional<JsonValue> video;
  std::optional<VideoDiagnostics> video_diagnostics;
  std::vector<IdleFix> idle_fixes;
  std::vector<Plan> plans;
};

// ---------------------------------------------------------------------------
// Operations

// The origin of a plan's local plane.
LocalOrigin plan_origin(const Plan& plan);

// An empty plan: only type, parameters, origin and footprint are set.
Plan new_plan(std::string mission_type, Params params, const LocalOrigin& origin,
              GridFootprint footprint);

// stats[key] as a number (a flag as 1 or 0); none for any other kind, a
// missing key or a stats value that is not an object.
std::optional<double> stats_has_number(const Plan& plan, std::string_view key);
// stats "gsd_cm" read the same way, 0 where that gives none.
double plan_gsd_cm(const Plan& plan);
// stats "wind_factor" read the same way, 1 where that gives none.
double plan_wind_factor(const Plan& plan);

// Deep copies; a waypoint's chain item stays shared.
Plan clone_plan(const Plan& plan);
Mission clone_mission(const Mission& mission);
Waypoint clone_waypoint(const Waypoint& waypoint);

// The acceleration every leg-time caller uses: 0 (unset) reads as 2 m/s^2,
// then at least 0.5 m/s^2 (NaN and negative values too).
double leg_accel(double accel);

// Time to fly a straight leg of length d at cruise speed v, starting and
// ending at rest, accelerating and braking at leg_accel(a).
double leg_time(double d, double v, double a);

// Compensated sums of the missions' time_s and distance_m, in list order.
double sum_mission_times(std::span<const Mission> missions);
double sum_mission_distances(std::span<const Mission> missions);

// ---------------------------------------------------------------------------
// Photo-line builders

// A photo at every point, cut into pieces of max_waypoints (at least 2) that
// share no point. Reads max_waypoints, accel, shutter_denom and hover_time.
std::vector<PhotoLine> build_photo_lines(std::span<const LocalPoint> positions,
                                         std::span<const double> yaws, double pitch,
                                         const Params& params, double speed, bool stop);

// A flown path cut into pieces of max_waypoints (at least 3) whose neighbours
// share their joining point; the shared point is photographed once.
std::vector<PhotoLine> build_path_lines(std::span<const LocalPoint> positions,
                                        std::span<const double> yaws, double pitch, double speed,
                                        double accel, std::int64_t max_waypoints);
