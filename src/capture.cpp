#include "capture.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "json.h"
#include "stats_keys.h"
#include "util.h"

namespace {

constexpr std::array<std::int64_t, 22> kShutterSteps = {
    60,   80,   100,  120,  160,  200,  240,  320,  400,  500,  640,
    800,  1000, 1250, 1600, 2000, 2500, 3200, 4000, 5000, 6400, 8000};

constexpr std::array<double, 19> kIsoSteps = {100,  125,  160,  200,  250,  320,  400,
                                              500,  640,  800,  1000, 1250, 1600, 2000,
                                              2500, 3200, 4000, 5000, 6400};

bool step_allowed(std::int64_t denom, double fast_shutter_max) {
  return static_cast<double>(denom) <= fast_shutter_max + 1e-6;
}

// The light and lens as the solver sees them.
struct ExposureModel {
  double k = 0.0;         // ISO needed at 1/d s is k * d
  double iso_min = 0.0;
  double iso_max = 0.0;
  double interval = 0.0;  // s between photos
};

ExposureModel exposure_model(const Params& params, const CameraSpec& camera) {
  ExposureModel model;
  const double f_number = exposure_f_number(camera, params);
  model.k = exposure_iso_factor(params, f_number, resolve_scene_light(params).ev);
  model.iso_min = camera.iso_min;
  model.iso_max = camera.iso_max;
  const bool raw = params.photo_format == "raw" || params.photo_format == "jpeg_raw";
  model.interval = larger_or_nan(raw ? camera.min_int_raw : camera.min_int_jpg, params.min_photo_interval);
  return model;
}

double iso_cap(const ExposureModel& model, double limit) {
  return larger_or_nan(smaller_or_nan(limit, model.iso_max), model.iso_min);
}

std::int64_t iso_for(const ExposureModel& model, double denom, double cap) {
  const double wanted = iso_ladder(0.94 * model.k * denom);
  return saturate_to_int64(larger_or_nan(smaller_or_nan(wanted, cap), model.iso_min));
}

std::int64_t nd_stops_for(const ExposureModel& model, double denom) {
  const double need = model.k * denom;
  if (!(need < 0.8 * model.iso_min)) return 0;
  return saturate_to_int64(std::ceil(std::log2(model.iso_min / need) - 0.25));
}

struct CaptureKind {
  bool grid = false;
  std::string_view key;               // capture_mode or obj_capture
  std::string_view continuous_value;  // distance or fly
  std::string current_value;
  bool stop = false;
};

CaptureKind capture_kind(const Plan& plan, const Params& params) {
  CaptureKind kind;
  kind.grid = plan.mission_type == "grid";
  if (kind.grid) {
    kind.key = "capture_mode";
    kind.continuous_value = "distance";
    kind.current_value = params.capture_mode;
    kind.stop = params.capture_mode == "stop";
  } else {
    kind.key = "obj_capture";
    kind.continuous_value = "fly";
    kind.current_value = params.obj_capture;
    kind.stop = params.obj_capture != "fly";
  }
  return kind;
}

// "{capture value}/{shutter:.0}/{iso}"
std::string advice_signature(std::string_view value, double shutter_denom, std::int64_t iso) {
  std::string out(value);
  out += '/';
  append_fixed(out, shutter_denom, 0);
  out += '/';
  append_int(out, iso);
  return out;
}

std::string pick_marker(std::string_view options, std::string_view signature) {
  std::string out;
  out += kMarkerOpen;
  out += "pick:cap:";
  out += options;
  out += ";k=cap_ack:";
  out += signature;
  out += kMarkerClose;
  return out;
}

JsonValue fastest_entry(std::string_view key, const CaptureVariant& variant, bool stop,
                        std::int64_t nd_stops, double minutes) {
  JsonValue set = JsonValue::object();
  set.entries.emplace_back(std::string(key), JsonValue::str(variant.capture_value));
  set.entries.emplace_back("speed", JsonValue::num(variant.speed));
  set.entries.emplace_back("shutter_denom", JsonValue::num(variant.shutter_denom));
  set.entries.emplace_back("iso", JsonValue::num(static_cast<double>(variant.iso)));
  JsonValue entry = JsonValue::object();
  entry.entries.emplace_back("set", std::move(set));
  entry.entries.emplace_back("stop", JsonValue::boolean(stop));
  entry.entries.emplace_back("speed", JsonValue::num(variant.speed));
  entry.entries.emplace_back("shutter_denom", JsonValue::num(variant.shutter_denom));
  entry.entries.emplace_back("iso", JsonValue::num(static_cast<double>(variant.iso)));
  entry.entries.emplace_back("nd", JsonValue::num(static_cast<double>(nd_stops)));
  entry.entries.emplace_back("time_min", JsonValue::num(minutes));
  return entry;
}

CaptureVariant variant_of(std::string_view value, const ExposureChoice& choice) {
  return {std::string(value), choice.speed, static_cast<double>(choice.shutter_denom), choice.iso};
}

}  // namespace

double iso_ladder(double iso) {
  for (std::size_t i = 0; i + 1 < kIsoSteps.size(); ++i)
    if (kIsoSteps[i] >= iso) return kIsoSteps[i];
  return kIsoSteps.back();
}

ExposureChoice solve_fastest_exposure(const Params& params, const CameraSpec& camera, double gsd_m,
                                      double spacing_m, double iso_limit, double fast_shutter_max) {
  const ExposureModel model = exposure_model(params, camera);
  const double cap = iso_cap(model, iso_limit);
  struct Kept {
    double speed;
    std::int64_t denom;
    double need;
  };
  std::vector<Kept> kept;
  kept.reserve(kShutterSteps.size());
  const double interval_speed = spacing_m / larger_or_nan(0.1, 1.15 * model.interval + 0.1);
  for (const std::int64_t denom : kShutterSteps) {
    if (!step_allowed(denom, fast_shutter_max)) break;
    const double d = static_cast<double>(denom);
    const double need = model.k * d;
    if (need > 1.06 * cap) continue;
    const double blur_speed = gsd_m * params.max_blur_px * d;
    kept.push_back({smaller_or_nan(interval_speed, smaller_or_nan(blur_speed, params.max_speed)), denom, need});
  }
  ExposureChoice choice;
  if (kept.empty()) return choice;

  double best_speed = kept.front().speed;
  for (const Kept& k : kept) best_speed = larger_ignoring_nan(best_speed, k.speed);
  const Kept* pick = nullptr;
  const Kept* last_candidate = nullptr;
  for (const Kept& k : kept) {
    if (!(k.speed >= 0.995 * best_speed)) continue;
    last_candidate = &k;
    if (pick == nullptr && k.need >= 0.8 * model.iso_min) pick = &k;
  }
  if (pick == nullptr) pick = last_candidate;
  if (pick == nullptr) return choice;  // every speed NaN

  const double d = static_cast<double>(pick->denom);
  choice.found = true;
  choice.speed = std::floor(10.0 * pick->speed) / 10.0;
  choice.shutter_denom = pick->denom;
  choice.iso = iso_for(model, d, cap);
  choice.nd_stops = nd_stops_for(model, d);
  return choice;
}

ExposureChoice stop_and_shoot_exposure(const Params& params, const CameraSpec& camera) {
  const ExposureModel model = exposure_model(params, camera);
  const double cap = iso_cap(model, static_cast<double>(params.fast_iso_max));
  std::optional<std::int64_t> first_allowed, last_within, last_fast, chosen;
  for (const std::int64_t denom : kShutterSteps) {
    if (!step_allowed(denom, params.fast_shutter_max)) break;
    if (!first_allowed) first_allowed = denom;
    const double need = model.k * static_cast<double>(denom);
    if (!(need <= 1.06 * cap)) continue;
    last_within = denom;
    if (denom < 400) continue;
    last_fast = denom;
    if (!chosen && need >= 0.8 * model.iso_min) chosen = denom;
  }
  if (!chosen) chosen = last_fast ? last_fast : last_within ? last_within : first_allowed;
  ExposureChoice choice;
  if (!chosen) return choice;
  const double d = static_cast<double>(*chosen);
  choice.found = true;
  choice.shutter_denom = *chosen;
  choice.iso = iso_for(model, d, cap);
  choice.nd_stops = nd_stops_for(model, d);
  return choice;
}

VariantTime estimate_variant_time(const PlanningSteps& steps, const Params& params, bool grid,
                                  const MissionGeometry& geometry, const TakeoffPoint& takeoff,
                                  const CaptureVariant& variant) {
  Params trial = clone_params(params);
  trial.autofix.clear();
  trial.resume_on = false;
  (grid ? trial.capture_mode : trial.obj_capture) = variant.capture_value;
  trial.speed = variant.speed;
  trial.shutter_denom = variant.shutter_denom;
  trial.iso = variant.iso;
  const auto plan = plan_with_fixes(steps, trial, geometry, takeoff, false, false);
  if (!plan) return {};
  const auto minutes = stats_has_number(*plan, stats_key::total_time_min);
  if (!minutes) return {};
  return {true, *minutes};
}

std::string format_capture_pick(std::string_view capture_key, const CaptureVariant& variant) {
  std::string out(capture_key);
  out += ':';
  out += variant.capture_value;
  out += "|speed:";
  append_float_repr(out, variant.speed);
  out += "|shutter_denom:";
  append_float_repr(out, variant.shutter_denom);
  out += "|iso:";
  append_int(out, variant.iso);
  return out;
}

void advise_capture(const PlanningSteps& steps, Plan& plan, const Params& params,
                    const MissionGeometry& geometry, const TakeoffPoint& takeoff) {
  const CaptureKind kind = capture_kind(plan, params);
  const CameraSpec& camera = plan.footprint.camera ? *plan.footprint.camera : find_camera(params.camera);
  const double gsd = plan.footprint.gsd;
  const double spacing = plan.footprint.photo_spacing;
  const double total = stats_has_number(plan, stats_key::total_time_min).value_or(0.0);
  const ExposureModel model = exposure_model(params, camera);
  const double current_iso =
      params.iso > 0 ? static_cast<double>(params.iso)
                     : larger_or_nan(static_cast<double>(saturate_to_int64(model.k * params.shutter_denom)),
                                     model.iso_min);
  const auto time_variant = [&](const CaptureVariant& variant) {
    return estimate_variant_time(steps, params, kind.grid, geometry, takeoff, variant);
  };

  // The two ways of capturing, each timed by a trial plan.
  const ExposureChoice fastest = solve_fastest_exposure(params, camera, gsd, spacing,
                                                        static_cast<double>(params.fast_iso_max),
                                                        params.fast_shutter_max);
  const CaptureVariant continuous = variant_of(kind.continuous_value, fastest);
  VariantTime continuous_time;
  if (fastest.found) continuous_time = time_variant(continuous);

  const ExposureChoice stop_exposure = stop_and_shoot_exposure(params, camera);
  CaptureVariant stop_variant{"stop", 0.0, static_cast<double>(stop_exposure.shutter_denom), stop_exposure.iso};
  VariantTime stop_time;
  if (stop_exposure.found) stop_time = time_variant(stop_variant);

  JsonValue entry = JsonValue::null();
  if (continuous_time.timed && !(stop_time.timed && continuous_time.minutes > stop_time.minutes)) {
    entry = fastest_entry(kind.key, continuous, false, fastest.nd_stops, continuous_time.minutes);
  } else if (stop_time.timed) {
    entry = fastest_entry(kind.key, stop_variant, true, stop_exposure.nd_stops, stop_time.minutes);
  }
  json_set_key(plan.stats, stats_key::fastest, std::move(entry));

  // Stop & shoot where continuous capture would save much time.
  if (kind.stop) {
    if (!continuous_time.timed) return;
    const double rc = continuous_time.minutes;
    const double needed_saving = kind.grid ? 1.0 : 0.5;
    if (!(rc < 0.8 * total && total - rc >= needed_saving)) return;
    const std::string signature = advice_signature(
        kind.continuous_value, static_cast<double>(fastest.shutter_denom), fastest.iso);
    if (params.cap_ack == signature) return;
    std::string text = "Continuous capture";
    if (!kind.grid) text += " (flying through every photo point)";
    text += " would take ";
    append_fixed(text, rc, 1);
    text += " min instead of ";
    append_fixed(text, total, 1);
    text += " min with stop & shoot: ";
    append_fixed(text, fastest.speed, 1);
    text += " m/s at 1/";
    append_int(text, fastest.shutter_denom);
    text += " s, ISO ";
    append_int(text, fastest.iso);
    if (fastest.nd_stops != 0) {
      text += " + ND";
      append_filter_factor(text, static_cast<double>(fastest.nd_stops));
    }
    text += " (blur \u2264 ";
    text += format_significant(params.max_blur_px, 6);
    text += " px). Switch? ";
    text += pick_marker("c=" + format_capture_pick(kind.key, continuous), signature);
    plan.warnings.push_back(std::move(text));
    return;
  }

  // A long continuous flight held back by the shutter.
  const JsonValue* missions = plan.stats.find(stats_key::missions);
  const bool many_missions = missions && missions->is_number() && missions->number > 1.0;
  if (!(total > 8.0 || many_missions)) return;
  const double speed = stats_has_number(plan, stats_key::speed_ms).value_or(0.0);
  const double blur_speed = params.max_blur_px * gsd * params.shutter_denom;
  const double exposure_s = 1.0 / larger_or_nan(0.05, params.shutter_denom);
  const double hold = exposure_s > 0.5 ? exposure_s + 0.3 : 0.0;
  const double interval_speed = spacing / larger_or_nan(0.1, larger_or_nan(hold, model.interval));
  if (!(blur_speed <= 0.98 * smaller_or_nan(interval_speed, params.max_speed))) return;

  const ExposureChoice same_iso =
      solve_fastest_exposure(params, camera, gsd, spacing, current_iso, params.fast_shutter_max);
  const ExposureChoice higher_iso = solve_fastest_exposure(
      params, camera, gsd, spacing, larger_or_nan(static_cast<double>(params.fast_iso_max), current_iso),
      params.fast_shutter_max);

  std::vector<std::string> choices;
  std::vector<std::string> descriptions;
  if (same_iso.found && static_cast<double>(same_iso.shutter_denom) > params.shutter_denom &&
      same_iso.speed > 1.1 * speed) {
    const CaptureVariant variant = variant_of(kind.current_value, same_iso);
    const VariantTime time = time_variant(variant);
    if (time.timed && time.minutes < 0.9 * total) {
      choices.push_back("f=" + format_capture_pick(kind.key, variant));
      std::string text = "faster shutter 1/";
      append_int(text, same_iso.shutter_denom);
      text += " s at ISO ";
      append_int(text, same_iso.iso);
      text += " \u2192 ";
      append_fixed(text, time.minutes, 1);
      text += " min";
      descriptions.push_back(std::move(text));
    }
  }
  if (higher_iso.found && (!same_iso.found || higher_iso.shutter_denom > same_iso.shutter_denom) &&
      static_cast<double>(higher_iso.shutter_denom) > params.shutter_denom) {
    const CaptureVariant variant = variant_of(kind.current_value, higher_iso);
    const VariantTime time = time_variant(variant);
    if (time.timed && time.minutes < 0.9 * total) {
      choices.push_back("i=" + format_capture_pick(kind.key, variant));
      std::string text = "higher ISO ";
      append_int(text, higher_iso.iso);
      text += " with 1/";
      append_int(text, higher_iso.shutter_denom);
      text += " s \u2192 ";
      append_fixed(text, time.minutes, 1);
      text += " min";
      descriptions.push_back(std::move(text));
    }
  }
  if (choices.empty()) return;
  const std::string signature =
      advice_signature(kind.current_value, params.shutter_denom, saturate_to_int64(current_iso));
  if (params.cap_ack == signature) return;
  std::string text = "Long flight (";
  append_fixed(text, total, 1);
  text += " min) at ";
  text += format_shutter_time(params.shutter_denom);
  text += ": the shutter limits the speed to ";
  append_fixed(text, speed, 1);
  text += " m/s. Is the slow shutter intended? Possible: ";
  std::string options;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) {
      text += " \u00B7 ";
      options += ';';
    }
    text += descriptions[i];
    options += choices[i];
  }
  text += ". ";
  text += pick_marker(options, signature);
  plan.warnings.push_back(std::move(text));
}
