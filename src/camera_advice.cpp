// Camera advice of an assembled plan: hover times for sharp photos, the
// exposure settings to set in the flight app, and the warnings that go with them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cam.h"
#include "json.h"
#include "params.h"
#include "plan.h"
#include "plan_assembly.h"
#include "stats_keys.h"
#include "util.h"

namespace {

// Statistics readers

std::optional<double> stats_nonzero(const JsonValue& stats, std::string_view key) {
  // A missing key, a zero, a false flag and a value of another kind all read as absent, so callers
  // can chain fallbacks. A true flag counts as 1.0.
  const JsonValue* v = stats.is_object() ? stats.find(key) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_number() && v->number != 0.0) return v->number;
  if (v->is_flag() && v->flag) return 1.0;
  return std::nullopt;
}

// Tries gsd_cm, then surface_gsd_cm, then settles for 2 cm per pixel. A stored zero falls through
// to the next choice, which matters because advise_hover divides by the result.
double hover_gsd_cm(const JsonValue& stats) {
  if (auto g = stats_nonzero(stats, stats_key::gsd_cm)) return *g;
  if (auto g = stats_nonzero(stats, stats_key::surface_gsd_cm)) return *g;
  return 2.0;
}

double exposure_gsd_cm(const JsonValue& stats) {
  const JsonValue* v = stats.is_object() ? stats.find(stats_key::gsd_cm) : nullptr;
  if (!v) return 2.0;
  if (v->is_number()) return v->number;
  if (v->is_flag()) return v->flag ? 1.0 : 0.0;
  return 2.0;
}

// A zero in the statistics counts as not given, so the order is surface distance, then altitude,
// then the footprint's own altitude. The result is weighed against the hyperfocal distance to
// choose the focus advice.
double subject_distance_m(const Plan& plan) {
  if (auto d = stats_nonzero(plan.stats, stats_key::surface_dist_m)) return *d;
  if (auto d = stats_nonzero(plan.stats, stats_key::altitude_m)) return *d;
  return plan.footprint.altitude;
}

// A missing or non-text entry reads as not continuous, which leaves the caller's stop flag in
// charge in camera_view.
bool capture_is_continuous(const JsonValue& stats) {
  const JsonValue* v = stats.is_object() ? stats.find(stats_key::capture) : nullptr;
  return v && v->is_text() && v->text == kCaptureContinuous;
}

// Matches the light preset's name, so a name not listed here falls through to the sunny setting
// without any error.
std::string white_balance_for(std::string_view light) {
  if (light == "hazy" || light == "overcast") return "Cloudy 6500 K";
  if (light == "shade") return "Shade 7500 K";
  if (light == "golden") return "Fixed 4500 K";
  if (light == "dusk") return "Fixed 4000 K";
  return "Sunny 5600 K";
}

// Used on shutter denominators, where rounding up means a faster shutter: 1/1230 s becomes 1/1300
// s, while 1/1200 s stays as it is. Rounding to the nearest hundred could let in more light than
// the exact value allows.
double ceil_to_hundred(double x) { return std::ceil(x / 100.0) * 100.0; }

// A hover's settle time (s) and sway (m/s) grow with the wind; without a wind
// figure they are those of calm air, as the battery budget assumes, so the
// default hover of 1 s is what the advice recommends at the default speed.
double hover_settle_s(const Params& params) {
  // A negative wind speed stands for no figure. At 10 m/s the settle time is 0.5 + 0.4 = 0.9 s.
  return params.wind_speed >= 0.0 ? 0.5 + 0.04 * params.wind_speed : 0.5;
}
double hover_sway_ms(const Params& params) {
  // At 10 m/s the sway is 0.08 + 0.2 = 0.28 m/s, which advise_hover converts into pixels of blur.
  return params.wind_speed >= 0.0 ? 0.08 + 0.02 * params.wind_speed : 0.08;
}

// Airy disc diameter in µm per f-number (2.44 × 0.55 µm green light).
constexpr double kAiryPerStopUm = 1.342;
// The disc may span this many pixels before the lens softens the image.
constexpr double kDiffractionPixels = 2.2;
// Circle of confusion of two pixels, in mm per µm of pixel pitch.
constexpr double kConfusionMmPerUm = 0.002;
// Slowest shutter (1/s) the motion check accepts on the move.
constexpr double kSlowestMovingDenom = 250.0;

// What every step of the advice reads.
struct CameraView {
  // Both references are borrowed: params lives in the plan and camera is the footprint's or the
  // one found by name. A view must not outlive the plan it was built from.
  const Params& params;
  const CameraSpec& camera;
  bool hover = false;         // stop & shoot with the aircraft hovering
  double speed = 0.0;         // m/s during the exposure (0 when hovering)
  double exposure_s = 0.0;
  double f_number = 0.0;
  // Width of one pixel on the sensor, the yardstick for both the diffraction limit and the circle
  // of confusion.
  double pixel_um = 0.0;
  double airy_um = 0.0;
  double subject_m = 0.0;
  // Kept apart from exposure_gsd_cm because the two readers treat a zero statistic differently:
  // one has to be divisible, the other uses the zero to switch a check off.
  double hover_gsd_cm = 0.0;
  double exposure_gsd_cm = 0.0;
  double hyperfocal_m = 0.0;
};

// Reads the statistics and the footprint, so both must be filled in before the advice runs.
// Working the figures out once here keeps the notes and the settings on the same numbers.
CameraView camera_view(const Plan& plan, double speed, bool stop) {
  const Params& params = plan.params;
  // The footprint's camera wins over the one named in the params, so the advice matches the lens
  // the footprint refers to. The lookup by name serves only a footprint without a camera.
  const CameraSpec& camera = plan.footprint.camera ? *plan.footprint.camera : find_camera(params.camera);
  CameraView view{params, camera};
  // Statistics that record a continuous capture override the stop request. The planned speed is
  // then kept and the motion check runs in place of the hover check.
  view.hover = stop && !capture_is_continuous(plan.stats);
  view.speed = view.hover ? 0.0 : speed;
  view.exposure_s = exposure_time_s(params.shutter_denom);
  view.f_number = exposure_f_number(camera, params);
  // Millimetres of sensor over pixels, times 1000: 17.3 mm across 5280 pixels gives about 3.28 µm.
  view.pixel_um = camera.sensor_w / camera.img_w * 1000.0;
  view.airy_um = kAiryPerStopUm * view.f_number;
  view.subject_m = subject_distance_m(plan);
  view.hover_gsd_cm = hover_gsd_cm(plan.stats);
  view.exposure_gsd_cm = exposure_gsd_cm(plan.stats);
  const double focal = camera.focal;
  // The usual formula f² / (N · c) + f, worked in mm and divided by 1000 for metres. A 12 mm lens
  // at f/2.8 with 3.3 µm pixels has c = 0.0066 mm, so 144 / 0.01848 is about 7792 mm and the
  // distance comes to 7.8 m.
  view.hyperfocal_m =
      focal * focal / (view.pixel_um * view.f_number * kConfusionMmPerUm) / 1000.0 + focal / 1000.0;
  return view;
}

// Hovering: the settle time before the photo, sway blur and long exposures.
void advise_hover(const CameraView& view, double planned_speed, std::vector<std::string>& warnings) {
  const Params& params = view.params;
  // Focus locked at infinity has nothing to search for, so the autofocus share of the wait drops
  // out.
  const double autofocus_s = params.focus_mode == "mf_inf" ? 0.0 : 0.4;
  // Stopping adds 0.03 s per m/s of the planned speed, counted up to 15 m/s.
  const double recommended =
      autofocus_s + hover_settle_s(params) + smaller_or_nan(planned_speed, 15.0) * 0.3 / 10.0;
  // The 0.05 s of slack keeps a difference that would vanish in the one-decimal text from raising
  // a warning. With autofocus, no wind figure and 10 m/s planned, the recommendation is 0.4 + 0.5
  // + 0.3 = 1.2 s, so a hover of 1.0 s is reported.
  if (recommended - 0.05 > params.hover_time) {
    std::string text = "Hover before photo ";
    append_fixed(text, params.hover_time, 1);
    text += " s < recommended ";
    append_fixed(text, recommended, 1);
    text += " s (settle + autofocus) - risk of soft frames.";
    push_warning_once(warnings, std::move(text));
  }
  const double sway = hover_sway_ms(params);
  // Distance drifted during the exposure over the ground size of a pixel: 0.1 s at 0.08 m/s drifts
  // 8 mm, which at 2 cm per pixel is 0.4 px.
  const double blur_px = view.exposure_s * sway / (view.hover_gsd_cm / 100.0);
  if (blur_px > params.max_blur_px) {
    // Solves the blur formula for the denominator that just meets the limit and rounds up to the
    // faster side. With 0.08 m/s, 2 cm per pixel and 0.3 px, 0.08 / 0.006 = 13.3 becomes 1/14 s.
    // The floor of 1 keeps the suggestion from being longer than one second.
    const double needed =
        std::ceil(larger_or_nan(1.0, sway / (view.hover_gsd_cm / 100.0 * params.max_blur_px)));
    std::string text = "Hover sway \u2248";
    append_fixed(text, sway, 2);
    text += " m/s \u00D7 ";
    text += format_shutter_time(params.shutter_denom);
    text += " = ";
    append_fixed(text, blur_px, 1);
    text += " px blur (limit ";
    append_fixed(text, params.max_blur_px, 1);
    text += ") - use \u2264 ";
    text += format_shutter_time(needed);
    text += " (ND / ISO as needed).";
    push_warning_once(warnings, std::move(text));
  }
  // A hold of zero means the exposure needs no extra waiting, and nothing is said.
  if (const double hold_s = stop_exposure_hold_s(view.exposure_s); hold_s > 0.0) {
    std::string text = "Long exposure: aircraft holds ";
    append_fixed(text, hold_s, 1);
    text += " s after each trigger.";
    push_warning_once(warnings, std::move(text));
  }
}

// A fixed aperture set anyway, and apertures the sensor's pixels resolve less than.
void advise_aperture(const CameraView& view, std::vector<std::string>& notes) {
  const Params& params = view.params;
  const CameraSpec& camera = view.camera;
  // An f_fixed of zero marks a lens whose aperture can be set, and an aperture setting of zero or
  // less counts as not given. The 0.05 margin accepts a rounded entry such as 1.7 for a lens
  // listed at 1.68.
  if (camera.f_fixed != 0.0 && params.aperture > 0.0 && std::fabs(params.aperture - camera.f_fixed) > 0.05) {
    std::string text(camera.name);
    text += " has a fixed f/";
    append_significant(text, camera.f_fixed, 6);
    text += " aperture - the aperture setting is ignored.";
    notes.push_back(std::move(text));
  }
  // Checked only when the lens can still be opened further, because the note's remedy is a wider
  // aperture. With 3.3 µm pixels the limit is 2.2 × 3.3 = 7.26 µm: f/11 gives a disc of 14.8 µm
  // and is reported, f/5 gives 6.7 µm and is not.
  if (camera.f_min < camera.f_max && view.f_number > camera.f_min &&
      view.airy_um > kDiffractionPixels * view.pixel_um) {
    std::string text = "f/";
    append_significant(text, view.f_number, 6);
    text += " is diffraction-limited on this sensor (Airy disc ";
    append_fixed(text, view.airy_um, 1);
    text += " \u00B5m vs ";
    append_fixed(text, view.pixel_um, 1);
    text += " \u00B5m pixels) - images get soft; use f/";
    // Turns the disc limit back into an f-number, 7.26 / 1.342 = f/5.4 in that case, but never
    // suggests one wider than the lens has.
    append_fixed(text, larger_or_nan(camera.f_min, kDiffractionPixels * view.pixel_um / kAiryPerStopUm), 1);
    text += " or wider.";
    notes.push_back(std::move(text));
  }
}

// The slowest shutter the blur limit allows on the move.
struct MotionLimit {
  // Stays false when motion sets no limit, and camera_settings then shows the planned shutter. The
  // default shortest_denom still holds in that case as the floor for the faster shutter
  // advise_exposure suggests.
  bool checked = false;
  double shortest_denom = kSlowestMovingDenom;
};

MotionLimit advise_motion_blur(const CameraView& view, std::vector<std::string>& notes) {
  const Params& params = view.params;
  MotionLimit limit;
  // Written as a negated comparison so that a NaN speed skips the check along with zero and
  // negative ones.
  if (view.hover || !(view.speed > 0.0)) return limit;
  // Time in which the aircraft covers the allowed blur: 0.5 px at 2 cm per pixel is 1 cm, which at
  // 5 m/s takes 0.002 s, or 1/500 s.
  const double longest_s = params.max_blur_px * (view.exposure_gsd_cm / 100.0) / view.speed;
  // A zero ground resolution or a zero blur limit ends up here, and the reciprocal below would
  // otherwise be infinite.
  if (longest_s == 0.0) return limit;
  limit.checked = true;
  limit.shortest_denom = larger_or_nan(kSlowestMovingDenom, 1.0 / longest_s);
  // The tenth of a percent of slack keeps a shutter set exactly at the limit from being reported
  // through floating-point rounding.
  if (view.exposure_s > 1.001 * longest_s) {
    std::string text = "Shutter ";
    text += format_shutter_time(params.shutter_denom);
    text += " is too slow for ";
    append_fixed(text, view.speed, 1);
    text += " m/s at ";
    append_fixed(text, view.exposure_gsd_cm, 2);
    text += " cm/px (blur ";
    append_fixed(text, view.speed * view.exposure_s / (view.exposure_gsd_cm / 100.0), 2);
    text += " px) - use ";
    text += format_shutter_time(std::ceil(limit.shortest_denom));
    text += " or faster, or fly slower / use stop & shoot.";
    notes.push_back(std::move(text));
  }
  return limit;
}

// The light against the shutter and aperture: the ISO it needs, and a faster
// shutter or an ND filter where even the lowest ISO overexposes.
struct ExposureAdvice {
  LightPreset light;
  // The unrounded, unclamped figure, which may lie outside what the camera offers. auto_iso is the
  // same need brought to a value that can be set.
  double needed_iso = 0.0;
  double auto_iso = 0.0;
  // Zero when no filter is recommended, otherwise at least one stop.
  double filter_stops = 0.0;
  std::optional<std::string> shutter;
};

ExposureAdvice advise_exposure(const CameraView& view, const MotionLimit& motion,
                               std::vector<std::string>& notes) {
  const Params& params = view.params;
  const CameraSpec& camera = view.camera;
  ExposureAdvice advice;
  advice.light = resolve_scene_light(params);
  const LightPreset& light = advice.light;
  // Inversely proportional to the exposure time: halving the time doubles the ISO needed. The
  // comparisons below use this exact value, not the rounded one.
  const double needed_iso = exposure_iso_factor(params, view.f_number, light.ev) / view.exposure_s;
  advice.needed_iso = needed_iso;
  // Rounds to steps of 50, so 437 becomes 450. The clamp applies the camera's maximum first and
  // its minimum last, so a need of 60 on a camera starting at ISO 100 gives 100.
  const double rounded_iso = round_half_even(needed_iso / 50.0) * 50.0;
  advice.auto_iso = std::trunc(larger_or_nan(smaller_or_nan(rounded_iso, camera.iso_max), camera.iso_min));
  // Up to about a third of a stop below the lowest ISO is accepted as it is, since log2(1 / 0.8)
  // is 0.32.
  if (needed_iso < 0.8 * camera.iso_min) {
    const double over_stops = std::log2(camera.iso_min / needed_iso);
    // A quarter of a stop left over is not worth a stronger filter: 2.2 stops over asks for 2,
    // while 2.3 asks for 3.
    advice.filter_stops = larger_or_nan(1.0, std::ceil(over_stops - 0.25));
    // The denominator at which the lowest ISO exposes correctly. A plan at 1/200 s that needs ISO
    // 25 on a camera starting at ISO 100 gives 200 × 100 / 25 = 800.
    const double exact_denom = params.shutter_denom * camera.iso_min / needed_iso;
    std::string text = capitalize_first(light.name);
    // Beyond 1/8000 s a filter is the only remedy offered. advice.shutter stays empty, so
    // camera_settings falls back to the motion limit or the planned shutter.
    if (exact_denom > 8000.0) {
      text += " light is too bright even for 1/8000 s at ISO ";
      append_fixed(text, camera.iso_min, 0);
      text += " - fit an ND";
      append_filter_factor(text, advice.filter_stops);
      text += " filter.";
    } else {
      // Slow values are shown unrounded, because the next hundred would be far off: 30 would turn
      // into 100.
      const double shown = exact_denom >= 100.0 ? ceil_to_hundred(exact_denom) : exact_denom;
      text += " light at ";
      text += format_shutter_time(params.shutter_denom);
      text += " f/";
      append_significant(text, view.f_number, 6);
      text += " overexposes by ";
      append_fixed(text, over_stops, 1);
      text += " stops at ISO ";
      append_fixed(text, camera.iso_min, 0);
      text += " - set the shutter to about ";
      text += format_shutter_time(shown);
      text += " (also less blur) or fit an ND";
      append_filter_factor(text, advice.filter_stops);
      text += " filter.";
      // The setting must also satisfy the motion limit, so the larger denominator counts: an exact
      // 120 against a limit of 250 becomes 1/300 s.
      advice.shutter =
          format_shutter_time(ceil_to_hundred(larger_or_nan(motion.shortest_denom, exact_denom)));
    }
    notes.push_back(std::move(text));
  } else if (needed_iso > 3200.0) {
    std::string text = "Needs ISO \u2248";
    append_fixed(text, needed_iso, 0);
    text += " in ";
    text += light.name;
    text += " light - heavy noise; slow down / raise the altitude cost, open the aperture or wait for better light.";
    notes.push_back(std::move(text));
  } else if (needed_iso > 1600.0) {
    std::string text = "ISO \u2248";
    append_fixed(text, needed_iso, 0);
    text += " is high for mapping - expect visible noise in shadows.";
    notes.push_back(std::move(text));
  }

  // An ISO of zero or less means automatic and has nothing to compare. Otherwise the sign tells
  // the direction: a need of 400 against a set 200 is +1 stop, so the photo comes out
  // underexposed. Differences up to 0.7 stop pass.
  if (params.iso > 0) {
    const double off_stops = std::log2(needed_iso / static_cast<double>(params.iso));
    if (std::fabs(off_stops) > 0.7) {
      std::string text = "Manual ISO ";
      append_int(text, params.iso);
      text += " is about ";
      append_fixed(text, std::fabs(off_stops), 1);
      text += " stops ";
      text += off_stops > 0 ? "under" : "over";
      text += "exposed for ";
      text += light.name;
      text += " light.";
      notes.push_back(std::move(text));
    }
  }

  if (params.nd_filter != 0 && needed_iso > 400.0) {
    std::string text = "ND";
    append_filter_factor(text, static_cast<double>(params.nd_filter));
    text += " fitted but the light only needs ISO \u2248";
    append_fixed(text, needed_iso, 0);
    text += " - remove it for less noise.";
    notes.push_back(std::move(text));
  }
  return advice;
}

// Depth of field against the subject distance.
void advise_focus(const CameraView& view, std::vector<std::string>& notes) {
  // With a hyperfocal distance of 100 m this fires below 35 m. A subject that close is also inside
  // the next check's range, so manual infinity focus then gets both notes.
  if (view.subject_m < 0.35 * view.hyperfocal_m) {
    std::string text = "Subject distance ";
    append_fixed(text, view.subject_m, 0);
    text += " m is well inside the hyperfocal distance (";
    append_fixed(text, view.hyperfocal_m, 0);
    text += " m) - depth of field is shallow: use AF-S on the subject or stop down; avoid AF-C hunting.";
    notes.push_back(std::move(text));
  }
  if (view.params.focus_mode == "mf_inf" && view.subject_m < view.hyperfocal_m) {
    std::string text = "Manual \u221E focus will be soft at ";
    append_fixed(text, view.subject_m, 0);
    text += " m (hyperfocal ";
    append_fixed(text, view.hyperfocal_m, 0);
    text += " m).";
    notes.push_back(std::move(text));
  }
}

// What the photo format costs: megabytes per photo and the shortest interval.
struct PhotoFormat {
  double mb_per_photo = 0.0;
  double min_interval_s = 0.0;
};

// White balance, the photo format's cost and the medium tele's resolution.
PhotoFormat advise_photo_format(const CameraView& view, std::vector<std::string>& notes) {
  const Params& params = view.params;
  const CameraSpec& camera = view.camera;
  if (params.wb == "auto")
    notes.emplace_back(
        "Auto white balance changes between images and breaks 3D/ortho colour matching - lock a fixed value.");

  // Filled by position, megabytes first and interval second, so reordering PhotoFormat's fields
  // would swap them. The JPEG figures serve as the starting point for the other formats.
  PhotoFormat format{camera.mb_jpg, camera.min_int_jpg};
  double camera_interval = camera.min_int_jpg;
  if (params.photo_format == "raw") {
    format.mb_per_photo = camera.mb_raw;
    camera_interval = camera.min_int_raw;
  } else if (params.photo_format == "jpeg_raw") {
    // Both files are written for each photo, so their sizes add up, while the pace is set by the
    // RAW interval.
    format.mb_per_photo = camera.mb_jpg + camera.mb_raw;
    camera_interval = camera.min_int_raw;
  }
  // The slowest of the camera, the user's own minimum and the exposure decides: a camera good for
  // 2 s with a minimum of 3 s set gives at least 3 s.
  format.min_interval_s = larger_or_nan(larger_or_nan(camera_interval, params.min_photo_interval),
                                         moving_exposure_interval_s(view.exposure_s));
  if (params.photo_format != "jpeg") {
    std::string text = "RAW slows the camera: minimum interval \u2248";
    append_fixed(text, format.min_interval_s, 1);
    text += " s (JPEG ";
    append_fixed(text, camera.min_int_jpg, 1);
    text += " s) and ";
    append_fixed(text, format.mb_per_photo, 0);
    text += " MB/photo.";
    notes.push_back(std::move(text));
  }

  if (params.camera == "tele70") {
    std::string text =
        "Medium tele is always planned at 48 MP (8064 \u00D7 6048): set 48MP in DJI Fly's photo settings; JPEG only "
        "writes \u2248";
    append_fixed(text, camera.mb_jpg, 0);
    text += " MB/photo, so check the SD card.";
    notes.push_back(std::move(text));
  }
  return format;
}

// The settings to dial in before the flight.
JsonValue camera_settings(const CameraView& view, const MotionLimit& motion,
                          const ExposureAdvice& exposure, const PhotoFormat& format) {
  const Params& params = view.params;
  const CameraSpec& camera = view.camera;
  std::string shutter;
  // The overexposure shutter comes first because it already includes the motion limit. The motion
  // limit alone comes next, and the planned shutter is shown only when neither applies.
  if (exposure.shutter) {
    shutter = *exposure.shutter;
  } else if (motion.checked) {
    shutter = format_shutter_time(std::ceil(motion.shortest_denom)) + " or faster";
  } else {
    shutter = format_shutter_time(params.shutter_denom);
  }
  std::string aperture = "f/";
  append_significant(aperture, view.f_number, 6);
  std::string nd;
  // A recommended filter takes precedence over the one already fitted. The remark about the
  // shutter is added only when a faster shutter would do the same job.
  if (exposure.filter_stops >= 1.0) {
    nd = "ND";
    append_filter_factor(nd, exposure.filter_stops);
    if (exposure.shutter) nd += " (or shutter above)";
  } else if (params.nd_filter != 0) {
    nd = "ND";
    append_filter_factor(nd, static_cast<double>(params.nd_filter));
  } else {
    nd = "none";
  }
  std::string format_name = "JPEG";
  if (params.photo_format == "raw") format_name = "RAW (DNG)";
  else if (params.photo_format == "jpeg_raw") format_name = "JPEG + RAW";
  std::string resolution;
  append_fixed(resolution, camera.img_w, 0);
  resolution += " \u00D7 ";
  append_fixed(resolution, camera.img_h, 0);
  resolution += " (";
  append_fixed(resolution, camera.img_w * camera.img_h / 1000000.0, 0);
  resolution += " MP)";

  JsonValue settings = JsonValue::object();
  // Room for the fourteen entries below. It only saves reallocations, so an added entry still
  // works without changing it.
  settings.entries.reserve(14);
  settings.entries.emplace_back("mode", JsonValue::str("Manual (M)"));
  settings.entries.emplace_back("shutter", JsonValue::str(std::move(shutter)));
  settings.entries.emplace_back("aperture", JsonValue::str(std::move(aperture)));
  // A manual ISO is passed on even when advise_exposure has called it wrong for the light; only
  // automatic ISO uses the computed value.
  settings.entries.emplace_back(
      "iso", JsonValue::num(params.iso > 0 ? static_cast<double>(params.iso) : exposure.auto_iso));
  settings.entries.emplace_back("nd", JsonValue::str(std::move(nd)));
  settings.entries.emplace_back("wb", JsonValue::str(white_balance_for(exposure.light.name)));
  settings.entries.emplace_back("focus", JsonValue::str(view.subject_m < view.hyperfocal_m
                                                            ? "AF-S on the subject (tap-to-focus)"
                                                            : "manual focus at infinity (\u221E)"));
  settings.entries.emplace_back("format", JsonValue::str(std::move(format_name)));
  settings.entries.emplace_back("resolution", JsonValue::str(std::move(resolution)));
  settings.entries.emplace_back("light", JsonValue::str(exposure.light.name));
  settings.entries.emplace_back("hyperfocal_m", JsonValue::num(view.hyperfocal_m));
  settings.entries.emplace_back("mb_per_photo", JsonValue::num(format.mb_per_photo));
  settings.entries.emplace_back("min_interval_s", JsonValue::num(format.min_interval_s));
  settings.entries.emplace_back("ev_comp", JsonValue::num(params.ev_comp));
  return settings;
}

}  // namespace

void advise_camera_settings(Plan& plan, double speed, bool stop) {
  const CameraView view = camera_view(plan, speed, stop);
  // Hover advice goes straight to the warnings; the rest follows as notes.
  if (view.hover) advise_hover(view, speed, plan.warnings);
  std::vector<std::string> notes;
  advise_aperture(view, notes);
  const MotionLimit motion = advise_motion_blur(view, notes);
  // Covers denominators from 4 up to but not including 400, so 1/100 s is noted while 1/400 s and
  // a 1 s exposure are not.
  if (view.hover && view.params.shutter_denom >= 4.0 && view.params.shutter_denom < 400.0)
    notes.emplace_back("Shutter slower than 1/400 s risks wind/vibration blur even while hovering.");
  const ExposureAdvice exposure = advise_exposure(view, motion, notes);
  advise_focus(view, notes);
  const PhotoFormat format = advise_photo_format(view, notes);
  plan.camera = camera_settings(view, motion, exposure, format);
  // Passed on only now, so hover warnings stand ahead of the notes, and the notes keep the order
  // in which they were collected.
  for (std::string& note : notes) push_warning_once(plan.warnings, std::move(note));
}
