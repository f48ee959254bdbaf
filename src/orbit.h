// Object planners: the POI orbit and the facade, the continuous-capture speed
// check they share, and the rules every object planner (orbit, facade,
// panorama, hi-res footprint) builds on: local plane and takeoff, camera
// coverage, overlaps, stop and hop times, speed and the plan record that goes
// into assembly. Pure functions: no I/O, no locks, nothing kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cam.h"
#include "params.h"
#include "plan.h"

// ---------------------------------------------------------------------------
// Shared planner rules

// What one photo covers on a subject `distance_m` away.
struct SubjectFrame {
  double width_m = 0.0;   // distance * sensor_w / focal
  double height_m = 0.0;  // distance * sensor_h / focal
  double gsd_m = 0.0;     // distance * sensor_w / (focal * img_w), metres per pixel
};
SubjectFrame frame_at_distance(const CameraSpec& camera, double distance_m);

// Full fields of view, degrees.
double horizontal_fov_deg(const CameraSpec& camera);
double vertical_fov_deg(const CameraSpec& camera);

// Shortest time between two photos the camera and settings allow, seconds:
// the camera's JPEG or RAW minimum, `min_photo_interval`, and for exposures
// longer than 0.5 s the exposure plus 0.3 s.
double base_photo_interval(const Params& params, const CameraSpec& camera);

// Seconds a stop spends per photo: padded interval or hover, plus settling.
double stop_time_per_photo(const Params& params, const CameraSpec& camera);

// max(min(max_speed, s), 1) with s = `speed` when positive, else the planner's
// own default.
double planner_speed(const Params& params, double default_speed);

// The launch site in a plan's local plane, when one was given.
std::optional<GroundPoint> takeoff_in_plane(const LocalOrigin& origin, const TakeoffPoint& takeoff);

// gaps + 1 for a count of gaps, staying at the int64 limit instead of wrapping.
std::int64_t count_with_ends(std::int64_t gaps);

// The footprint record of an object plan: no side look, nothing across or
// along, no line spacing.
GridFootprint object_footprint(const CameraSpec& camera, double altitude_m, double gsd_m,
                               double photo_spacing_m);

// The plan record of an object planner before assembly: type, parameters,
// origin, footprint, the launch site (local and as given) and the warnings;
// the caller adds the subject, statistics and drawing objects.
Plan object_plan(std::string mission_type, Params params, const LocalOrigin& origin,
                 const TakeoffPoint& takeoff, GridFootprint footprint,
                 std::vector<std::string> warnings);

// A planner's result before assembly: the plan record, its lines in flight
// order and the speed to assemble them with.
struct PreparedPlan {
  Plan plan;
  std::vector<PhotoLine> lines;
  double speed = 0.0;
};

// Every object planner ends here: the wind counted over its lines, then plan
// assembly with the stop flag set.
Plan assemble_prepared(PreparedPlan prepared);

// ---------------------------------------------------------------------------
// Continuous-capture speed check (orbit and facade)

struct CaptureSpeed {
  bool continuous = false;
  double speed = 0.0;  // m/s
};

// Stop and shoot unless `obj_capture` is "fly"; for continuous capture the
// speed honours motion blur and the photo interval at `photo_spacing_m`,
// warns when the requested speed breaks either, applies the armed speed fix
// and warns when the drone would crawl. `subject` is "object" or "wall".
CaptureSpeed check_continuous_capture_speed(const Params& params, const CameraSpec& camera,
                                            double gsd_m, double photo_spacing_m,
                                            std::vector<std::string>& warnings,
                                            std::string_view subject);

// ---------------------------------------------------------------------------
// Orbit

// Rings of photos around a point of interest, top ring first, each facing the
// object; with `orbit_top_cap` a nadir grid over the roof is flown first.
std::expected<PreparedPlan, std::string> prepare_orbit_mission(double lat, double lon,
                                                               const Params& params,
                                                               const TakeoffPoint& takeoff);
std::expected<Plan, std::string> plan_orbit_mission(double lat, double lon, const Params& params,
                                                    const TakeoffPoint& takeoff);

// ---------------------------------------------------------------------------
// Facade

// The flight line: the drawn line moved sideways, with mitred corners.
struct OffsetLine {
  std::vector<GroundPoint> points;   // Q0 ... Qn-1
  std::vector<double> cumulative;    // length along the line up to each point
  std::vector<GroundPoint> normals;  // one unit normal per drawn segment, towards the flight line
};

// Offsets the drawn points by `distance_m` to the side `side_sign` (+1 left of
// the drawing direction, -1 right). At least two points.
OffsetLine offset_polyline(std::span<const GroundPoint> points, double distance_m,
                           double side_sign);

// One photo column: where the drone stands and where the camera looks.
struct FacadeColumn {
  GroundPoint point;
  double heading = 0.0;  // square on to the wall segment, (-180, 180]
};

// Column `index` of `columns` + 1 columns spread evenly from `extension_m`
// before the start of the line to `extension_m` past its end (`length_m` is
// the line's length); beyond the ends the end segments run on straight.
FacadeColumn sample_offset_polyline(const OffsetLine& line, double length_m, double extension_m,
                                    std::int64_t columns, std::int64_t index);

// Rows of photo columns along a wall drawn as a line of at least two points,
// flown as a serpentine from the top row down.
std::expected<PreparedPlan, std::string> prepare_facade_mission(std::span<const LatLon> points,
                                                                const Params& params,
                                                                const TakeoffPoint& takeoff);
std::expected<Plan, std::string> plan_facade_mission(std::span<const LatLon> points,
                                                     const Params& params,
                                                     const TakeoffPoint& takeoff);
