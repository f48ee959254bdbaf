// Area grid: footprint, GSD and spacings, pass patterns, capture speed,
// course choice and wind scoring, the line generator with side-look shots,
// detail-zone grids and the area-map planner that hands its lines to plan
// assembly. The GridFootprint record lives with the plan records (plan.h).
// Pure functions on the caller's thread: no I/O, no locks, no state kept.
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
#include "plan_assembly.h"

// Footprint, GSD and spacings for the parameters' altitude and overlaps on
// `camera`; appends the altitude, target-GSD, minimum-height and overlap
// warnings to `warnings` in that order. Never fails.
GridFootprint compute_grid_footprint(const Params& params, const CameraSpec& camera,
                                     std::vector<std::string>& warnings);

// One coverage of the outline within a pattern.
struct GridPass {
  double line_offset = 0.0;     // degrees added to the course
  double yaw_offset = 0.0;      // degrees added to the line direction (fixed heading)
  std::optional<double> pitch;  // degrees; absent = the request's gimbal_pitch
};

// Passes of a pattern in flight order; an unknown name gives "single".
std::vector<GridPass> grid_pattern_passes(std::string_view pattern);

// "single", "crosshatch", "oblique4" or "oblique5" unchanged; any other text
// becomes "single".
std::string_view normalize_grid_pattern(std::string_view pattern);

// A normalised pattern name longer than six bytes that begins with "oblique".
bool is_oblique_pattern(std::string_view normalized);

// ---------------------------------------------------------------------------
// Capture speed

// One request may not plan more photo points than this, over every pass of the
// area and its detail zones together: beyond it memory, not the user, decides.
inline constexpr std::int64_t kMaxPlanPhotoPoints = 2'000'000;

// The two speed limits of continuous capture and what they come from.
struct GridSpeedLimits {
  double exposure_s = 0.0;        // 1 / max(0.05, shutter_denom)
  double blur_speed = 0.0;        // m/s at which the ground moves max_blur_px per exposure
  double needed_interval_s = 0.0; // least time the camera needs per photo
  double interval_speed = 0.0;    // m/s at which the camera keeps up with photo_spacing
};
GridSpeedLimits grid_speed_limits(const Params& params, const GridFootprint& footprint);

struct GridCaptureSpeed {
  double capture = 0.0;       // m/s along the lines
  double blur_limited = 0.0;  // m/s
};

// Capture speed for the lines; appends the speed-fix, blur, interval and
// minimum-speed warnings in that order (continuous capture only).
GridCaptureSpeed check_grid_capture_speed(const Params& params, const GridFootprint& footprint,
                                          std::vector<std::string>& warnings);

// ---------------------------------------------------------------------------
// Course choice and wind per line

// Airspeed each line needs to hold `speed` over the ground in the parameters'
// wind, and energy scores with and without that wind.
WindLineStats analyse_wind_per_line(std::span<const PhotoLine> lines, double speed,
                                    const Params& params);

// Adds lines one at a time; the same sums as analyse_wind_per_line over all of
// them, without keeping the lines.
class WindLineScorer {
 public:
  WindLineScorer(double speed, const Params& params);
  void add(const PhotoLine& line);
  const WindLineStats& stats() const { return energy_.stats(); }

 private:
  double speed_;
  WindEnergy energy_;
};

// The ten courses the wind choice compares around the minimum-width course
// `base`, each in [0, 180), ascending.
std::vector<double> wind_course_candidates(double base);

// The whole degree in [0, 180) across which the outline is least wide; near
// ties keep the smaller angle.
double minimum_width_course(std::span<const GroundPoint> outline);

// ---------------------------------------------------------------------------
// Line generator and side-look shots

struct GridLinesResult {
  std::vector<PhotoLine> lines;  // every pass, in flight order
  double course = 0.0;           // degrees in [0, 180)
  std::string pattern;           // normalised pattern name
};

// Photo lines of every pass over `outline` (local plane, at least three
// points). Appends warnings, writes footprint.side_look when side-look shots
// are planned and leaves `start` at the last drone position. Refuses a pass
// or a line over its limits, and a call whose photo points over all passes
// would exceed `photo_budget`.
std::expected<GridLinesResult, std::string> generate_grid_lines(
    std::span<const GroundPoint> outline, const Params& params, GridFootprint& footprint,
    std::optional<GroundPoint>& start, std::vector<std::string>& warnings, double capture_speed,
    std::int64_t photo_budget = kMaxPlanPhotoPoints);

// Chooses side-stop waypoints on the photo lines of one flight line, attaches
// their side-shot data and poses and adds the stop time.
void add_side_look_shots(std::span<PhotoLine> lines, double track_heading, const Params& params,
                         double photo_spacing, const SideLookConfig& side_look, bool stop);

// ---------------------------------------------------------------------------
// Detail zones and the area-map planner

// Appends the grids of the detail zones in params.zones to `lines` (after
// removing them first when zones_only is set); returns the number of zones
// added. Zones that cannot be planned are skipped with a warning. A zone
// that reaches outside `area` (the mission outline in the local plane; none:
// not checked) is kept, with a warning of how far beyond it its photos fly.
std::int64_t add_detail_zone_grids(const Params& params, const CameraSpec& camera,
                                   const LocalOrigin& origin,
                                   const std::optional<GroundPoint>& takeoff,
                                   std::vector<PhotoLine>& lines,
                                   std::vector<std::string>& warnings,
                                   std::span<const GroundPoint> area = {});

// Everything the area-map planner has before plan assembly.
struct AreaGridDraft {
  Plan plan;                     // fields, warnings and statistics before assembly
  std::vector<PhotoLine> lines;  // main area first, then the zones
  double capture_speed = 0.0;
  bool stop = false;             // stop-and-shoot capture
};

// The area-map planner up to plan assembly. May set params.capture_mode to
// "distance" (side looks with timed capture).
std::expected<AreaGridDraft, std::string> draft_area_grid(std::span<const LatLon> outline,
                                                          Params& params,
                                                          const TakeoffPoint& takeoff);

// The statistics and warnings that follow plan assembly, on the finished plan.
void finish_area_grid(Plan& finished, const GridFootprint& footprint, double capture_speed);

// The area-map planner: the draft above, plan assembly, then the statistics
// and warnings that need the finished missions.
std::expected<Plan, std::string> plan_area_grid(std::span<const LatLon> outline, Params& params,
                                                const TakeoffPoint& takeoff);
