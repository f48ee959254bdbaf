// Capture advice: the exposure solver for the fastest continuous capture, the
// stop & shoot exposure, the capture variants worth timing and the advice
// texts with their pick choices. The variants are timed by trial plans through
// a function the planner hands in. Never fails a request and never changes the
// caller's parameters; takes no lock (the caller holds the plan lock).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cam.h"
#include "params.h"
#include "plan.h"

// The exposure a capture solver settles on.
struct ExposureChoice {
  bool found = false;
  double speed = 0.0;  // m/s, rounded down to 0.1
  std::int64_t shutter_denom = 0;  // exposure 1/shutter_denom s
  std::int64_t iso = 0;
  std::int64_t nd_stops = 0;  // ND stops the light would need
};

// One capture setting to be timed by a trial plan.
struct CaptureVariant {
  std::string capture_value;  // for capture_mode (grid) or obj_capture
  double speed = 0.0;          // m/s, 0 = automatic
  double shutter_denom = 0.0;
  std::int64_t iso = 0;

  bool operator==(const CaptureVariant&) const = default;
};

struct VariantTime {
  bool timed = false;
  double minutes = 0.0;
  double wind_bad_lines = 0.0;  // lines the trial plan cannot fly against the wind
};

// Third-stop ISO step for a wanted ISO: the smallest of 100..5000 that is at
// least `iso`, else 6400.
double iso_ladder(double iso);

// The fastest continuous capture speed the light, the blur limit, the photo
// interval and the ISO limit allow. `gsd_m` is metres per pixel, `spacing_m`
// the photo spacing along the track.
ExposureChoice solve_fastest_exposure(const Params& params, const CameraSpec& camera, double gsd_m,
                                      double spacing_m, double iso_limit, double fast_shutter_max);

// The stop & shoot exposure: preferably 1/400 s or faster within the ISO
// limit `fast_iso_max`. Not found only when no shutter step is allowed.
ExposureChoice stop_and_shoot_exposure(const Params& params, const CameraSpec& camera);

// The total times of the variants, in their order: each a full trial plan
// of the request with the variant's capture settings.
using VariantTimer = std::function<std::vector<VariantTime>(std::span<const CaptureVariant>)>;

// The request's parameters with a variant's capture settings, as a trial plan
// is made: no resume, and of the fixes only the wind fix when it is armed, as
// the plan itself flies the variant once it is chosen. `grid` sets
// capture_mode, else obj_capture.
Params variant_trial_params(const Params& params, bool grid, const CaptureVariant& variant);

// "capture_mode:distance|speed:5.3|shutter_denom:1000.0|iso:400"
std::string format_capture_pick(std::string_view capture_key, const CaptureVariant& variant);

// Writes the statistic "fastest" (null unless a setting flies the job faster
// than the plan) and adds at most one advice warning to a finished grid, orbit
// or facade plan. A continuous capture slower than the 1 m/s waypoint minimum
// is never offered, nor a setting that leaves more lines unflyable against
// the wind than the plan has. `params` are the request's parameters
// (before the drone adaptation); every variant the advice may need is handed
// to `time_variants` in one call.
void advise_capture(Plan& plan, const Params& params, const VariantTimer& time_variants);
