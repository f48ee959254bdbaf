// Focus advice for a video shot: what the camera looks at along the preview,
// the depth of field around it, and manual or auto focus as fits the range.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "util.h"
#include "video.h"
#include "video_common.h"

// ---------------------------------------------------------------------------
// Focus advice

namespace {

// What the camera focuses on at a preview sample; the number is the curve's "kind".
enum class FocusKind { Horizon = 0, Poi = 1, Ground = 2 };

// With nothing nearer in view, the target is drawn this far along the view.
constexpr double kHorizonTargetM = 300.0;
// A POI is in view when at least 1 m ahead and off the view's centre line by
// at most a fifth of its distance, or 3 m.
constexpr double kPoiMinAheadM = 1.0;
constexpr double kPoiConeShare = 0.2;
constexpr double kPoiConeMinM = 3.0;
// The ground counts when the view points down by more than this (the sine of
// its pitch) and meets the ground nearer than this.
constexpr double kMinDownward = 0.02;
constexpr double kMaxGroundM = 1500.0;
// The circle of confusion is two pixels of the video frame on the sensor.
constexpr double kCocPixels = 2.0;

struct FocusTarget {
  FocusKind kind = FocusKind::Horizon;
  double distance = -1.0;  // m; -1 at the horizon
  LocalPoint point;
};

double video_frame_width_px(const std::string& res) {
  return res == "5.1K"  ? 5120.0
         : res == "6K"  ? 6016.0
         : res == "FHD" ? 1920.0
                        : 3840.0;
}

// The nearest POI in view, else the ground ahead, else the horizon.
FocusTarget focus_target(const LocalPoint& at, double yaw_deg, double pitch_deg, std::span<const LocalPoint> pois) {
  const double px = at.x, py = at.y, pz = at.z;
  const double heading = yaw_deg * kDegToRad;
  const double tilt = pitch_deg * kDegToRad;
  const double vx = std::sin(heading) * std::cos(tilt);
  const double vy = std::cos(heading) * std::cos(tilt);
  const double vz = std::sin(tilt);

  FocusTarget target;
  target.point = {px + kHorizonTargetM * vx, py + kHorizonTargetM * vy, pz + kHorizonTargetM * vz};

  std::optional<std::size_t> best;
  double best_offset = 0.0;
  for (std::size_t q = 0; q < pois.size(); ++q) {
    const double qx = pois[q].x - px, qy = pois[q].y - py, qz = pois[q].z - pz;
    const double ahead = vx * qx + vy * qy + vz * qz;
    if (!(ahead >= kPoiMinAheadM)) continue;
    const double squared = qx * qx + qy * qy + qz * qz;
    const double offset = std::sqrt(larger_ignoring_nan(squared - ahead * ahead, 0.0));
    if (offset > larger_ignoring_nan(kPoiConeShare * ahead, kPoiConeMinM)) continue;
    if (!best || offset < best_offset) {
      best = q;
      best_offset = offset;
    }
  }
  if (best) {
    const double tx = pois[*best].x, ty = pois[*best].y, tz = pois[*best].z;
    target.kind = FocusKind::Poi;
    target.point = {tx, ty, tz};
    target.distance = std::sqrt((tx - px) * (tx - px) + (ty - py) * (ty - py) + (tz - pz) * (tz - pz));
  } else if (vz < -kMinDownward) {
    // A camera at or below the takeoff height sees no ground ahead of it.
    const double ground = pz / -vz;
    if (ground > 0.0 && ground < kMaxGroundM) {
      target.kind = FocusKind::Ground;
      target.distance = ground;
      target.point = {px + vx * ground, py + vy * ground, 0.0};
    }
  }
  return target;
}

// The focus distances' range over the samples with a target.
struct FocusRange {
  bool found = false;
  double nearest = 0.0;
  double farthest = 0.0;
};

FocusRange focus_range(std::span<const double> distances) {
  FocusRange range;
  for (double d : distances) {
    if (!(d > 0.0)) continue;
    range.nearest = range.found ? smaller_or_nan(range.nearest, d) : d;
    range.farthest = range.found ? larger_or_nan(range.farthest, d) : d;
    range.found = true;
  }
  return range;
}

// The fastest change of the focus distance between samples with a target, m/s.
double fastest_focus_change(std::span<const double> distances, std::span<const double> times) {
  double rate = 0.0;
  for (std::size_t k = 1; k < distances.size(); ++k) {
    if (!(distances[k] > 0.0 && distances[k - 1] > 0.0)) continue;
    const double change =
        std::fabs(distances[k] - distances[k - 1]) / larger_ignoring_nan(times[k] - times[k - 1], 0.001);
    rate = larger_ignoring_nan(rate, change);
  }
  return rate;
}

}  // namespace

FocusAdvice plan_video_focus(const CameraSpec& camera, const VideoCameraSettings& settings,
                             std::span<const double> times, std::span<const double> heights,
                             std::span<const double> yaws, std::span<const double> pitches,
                             std::span<const double> xs, std::span<const double> ys,
                             std::span<const LocalPoint> pois) {
  FocusAdvice out;
  const double coc = kCocPixels * camera.sensor_w / video_frame_width_px(settings.res);  // mm
  const double f_num = settings.f_num;
  const double hyperfocal = (camera.focal * camera.focal / (f_num * coc) + camera.focal) / 1000.0;

  const std::size_t count =
      std::min({times.size(), heights.size(), yaws.size(), pitches.size(), xs.size(), ys.size()});
  std::vector<double> d_col, near_col, far_col;
  JsonItems kinds, targets;
  d_col.reserve(count);
  near_col.reserve(count);
  far_col.reserve(count);
  bool any_horizon = false, any_poi = false, any_ground = false;

  for (std::size_t i = 0; i < count; ++i) {
    const FocusTarget target = focus_target({xs[i], ys[i], heights[i]}, yaws[i], pitches[i], pois);
    const double d = target.distance;
    any_horizon |= target.kind == FocusKind::Horizon;
    any_poi |= target.kind == FocusKind::Poi;
    any_ground |= target.kind == FocusKind::Ground;

    d_col.push_back(round_to_decimals(d, 2));
    kinds.push_back(JsonValue::num(static_cast<int>(target.kind)));
    targets.push_back(rounded_point(target.point.x, target.point.y, target.point.z));
    if (target.kind == FocusKind::Horizon) {
      near_col.push_back(round_to_decimals(hyperfocal, 1));
      far_col.push_back(-1.0);
    } else {
      near_col.push_back(round_to_decimals(d * hyperfocal / (hyperfocal + d), 2));
      far_col.push_back(d < hyperfocal ? round_to_decimals(d * hyperfocal / (hyperfocal - d), 2) : -1.0);
    }
  }

  const FocusRange range = focus_range(d_col);
  const double dmin = range.nearest;
  const double dmax = range.farthest;
  double rate = 0.0;

  std::vector<std::string> advice;
  JsonValue mf_json = JsonValue::null();
  bool covered = true;
  std::string mode;
  const std::string f_text = format_significant(f_num, 6);
  if (!range.found) {
    mode = "mf_inf";
    advice.push_back(concat({"Camera looks at the horizon only: manual focus at ∞ (hyperfocal ",
                             fixed(hyperfocal, 0), " m, f/", f_text, ")."}));
  } else {
    // Focus at the hyperfocal distance when every target is beyond half of
    // it, else at the harmonic mean of the nearest and farthest.
    const double mf = dmin >= 0.5 * hyperfocal ? hyperfocal : 2.0 * dmin * dmax / (dmin + dmax);
    const double near_limit = hyperfocal * mf / (hyperfocal + mf);
    const double far_limit = mf < hyperfocal ? hyperfocal * mf / (hyperfocal - mf) : 1e9;
    rate = fastest_focus_change(d_col, times);
    if (camera.min_focus > dmin) {
      out.warnings.push_back(concat({"Focus target comes within ", fixed(dmin, 1), " m - ", camera.name,
                                     " cannot focus closer than ≈", fixed(camera.min_focus, 0), " m."}));
    }
    // The depth of field covers the range, give or take 2%.
    covered = near_limit <= 1.02 * dmin && 0.98 * dmax <= far_limit;
    if (covered && dmax > 0.0) {
      mode = "mf";
      if (mf >= hyperfocal - 0.01) {
        advice.push_back(
            concat({"Manual focus at ", fixed(mf, 0), " m (hyperfocal, f/", f_text, "): everything from ",
                    fixed(near_limit, 0), " m to ∞ is sharp - no hunting."}));
      } else {
        advice.push_back(concat({"Manual focus at ", fixed(mf, 0), " m keeps ", fixed(dmin, 0), "–",
                                 fixed(dmax, 0), " m sharp (f/", f_text, ") - most stable, no hunting."}));
      }
    } else if (!covered && dmax / larger_ignoring_nan(0.1, dmin) < 1.25) {
      // The farthest target less than a quarter beyond the nearest: nearly constant.
      mode = "af_s";
      advice.push_back(concat({"Focus distance nearly constant (", fixed(dmin, 0), "–", fixed(dmax, 0),
                               " m): AF-S on the subject, then lock (or MF)."}));
    } else {
      mode = "af_c";
      advice.push_back(
          concat({"Focus distance changes ", fixed(dmin, 0), " → ", fixed(dmax, 0), " m (", fixed(rate, 1),
                  " m/s max): AF-C on the subject (tap to track), or pull manual focus."}));
      out.warnings.push_back(
          "Focus range exceeds the depth of field - expect focus breathing / hunting with AF; check the AF "
          "curve in the preview.");
    }
    if (any_horizon && (any_poi || any_ground)) {
      advice.push_back(
          "Parts of the shot look at the horizon (∞): AF-C can hunt there - use MF or pick a POI / ground "
          "target.");
    }
    if (any_ground && !any_poi) {
      advice.push_back(
          "No POI in frame: focus follows the ground point under the view centre. Tap a fixed object to "
          "focus on "
          "it instead.");
    }
    mf_json = JsonValue::num(mf);
  }

  out.curve = JsonValue::object({
      {"d", json_number_array(d_col)},
      {"near", json_number_array(near_col)},
      {"far", json_number_array(far_col)},
      {"kind", JsonValue::list(std::move(kinds))},
      {"pt", JsonValue::list(std::move(targets))},
  });
  out.advice = JsonValue::object({
      {"f_num", JsonValue::num(f_num)},
      {"hyperfocal_m", JsonValue::num(hyperfocal)},
      {"coc_um", JsonValue::num(coc * 1000.0)},
      {"dmin", JsonValue::num(dmin)},
      {"dmax", JsonValue::num(dmax)},
      {"mf_m", std::move(mf_json)},
      {"covered", JsonValue::boolean(covered)},
      {"mode", JsonValue::str(mode)},
      {"rate", JsonValue::num(rate)},
      {"min_focus", JsonValue::num(camera.min_focus)},
      {"advice", json_string_array(std::move(advice))},
  });
  return out;
}
