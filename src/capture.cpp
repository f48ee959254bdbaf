/*
 * Finds the shutter, ISO, filter and speed that capture a job fastest within its blur and ISO
 * limits, and turns them into advice on an assembled plan. Both solvers walk the same ascending
 * shutter steps against a light model in which the ISO needed grows in proportion to the shutter
 * denominator. advise_capture collects the candidate settings, has them timed in one batch by the
 * caller's timer, stores the quickest under the plan's statistics and adds at most one warning
 * with a pick marker. A warning is left out when its signature equals cap_ack, so it returns once
 * the values behind that signature change.
 */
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

// The shutter series from 1/60 s to its fastest step, slowest first: the
// steps the solver weighs.
constexpr double kSlowestSolverStep = 60.0;
// Must be constexpr because it sizes the array below, and must use the same test as the loop that
// fills it. A looser test here would leave zero entries; a stricter one would run out of slots.
constexpr std::size_t solver_step_count() {
  std::size_t n = 0;
  for (const double d : kShutterSeries) n += d >= kSlowestSolverStep;
  return n;
}
// Fills from the back, which turns a series listed fastest first into one with ascending
// denominators. The solvers rely on that order: they break at the first step beyond the allowed
// shutter and take the first match as the slowest.
constexpr auto kShutterSteps = [] {
  std::array<std::int64_t, solver_step_count()> steps{};
  std::size_t n = steps.size();
  for (const double d : kShutterSeries)
    if (d >= kSlowestSolverStep) steps[--n] = static_cast<std::int64_t>(d);
  return steps;
}();

// Has to stay ascending, because iso_ladder returns the first step that is large enough.
constexpr std::array<double, 19> kIsoSteps = {100,  125,  160,  200,  250,  320,  400,
                                              500,  640,  800,  1000, 1250, 1600, 2000,
                                              2500, 3200, 4000, 5000, 6400};

// A step that needs up to 6 % more ISO than the cap is still within it.
constexpr double kIsoCapTolerance = 1.06;
// The ISO is chosen for 6 % less than the light needs, the ladder's next step up.
constexpr double kIsoChoiceFactor = 0.94;
// Below 80 % of the lowest ISO (a third of a stop) the photo overexposes.
constexpr double kOverexposedBelow = 0.8;
// An ND filter covers the stops over, a quarter stop left over not counted.
constexpr double kNdSlackStops = 0.25;
// Speeds within half a percent of the best count as the best.
constexpr double kBestSpeedShare = 0.995;
// Stop & shoot prefers 1/400 s or faster.
constexpr std::int64_t kSharpStopDenom = 400;
// DJI Fly flies no waypoint leg slower than this (the catalogue gives no
// drone a lower one): a continuous capture that needs less cannot be flown.
constexpr double kMinWaypointSpeed = 1.0;

// A continuous capture the aircraft can fly at the solver's speed.
bool flyable(const ExposureChoice& choice) {
  // Tests the speed already rounded down to a tenth, so 1.04 m/s counts as 1.0 and passes, while
  // 0.99 m/s counts as 0.9 and does not.
  return choice.found && choice.speed >= kMinWaypointSpeed;
}

bool step_allowed(std::int64_t denom, double fast_shutter_max) {
  // The small margin keeps a limit of 1000 that arrives as 999.9999999 from excluding the 1/1000 s
  // step.
  return static_cast<double>(denom) <= fast_shutter_max + 1e-6;
}

// The light and lens as the solver sees them.
struct ExposureModel {
  // With k = 0.5, a shutter of 1/1000 s needs ISO 500 and 1/2000 s needs ISO 1000.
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
  // With JPEG and RAW together the slower RAW pace applies, as it does for RAW alone.
  const bool raw = params.photo_format == "raw" || params.photo_format == "jpeg_raw";
  // Leaves out the time a long exposure itself takes; slow_shutter_options adds that separately
  // for the plan's own shutter.
  model.interval = larger_or_nan(raw ? camera.min_int_raw : camera.min_int_jpg, params.min_photo_interval);
  return model;
}

// The minimum is applied last, so the cap never falls below what the camera can set: a limit of 50
// on a camera starting at ISO 100 gives 100.
double iso_cap(const ExposureModel& model, double limit) {
  return larger_or_nan(smaller_or_nan(limit, model.iso_max), model.iso_min);
}

// Aiming a little low avoids jumping a whole step for a tiny excess. A need of 510 becomes 479 and
// lands on 500, where the plain need would land on 640. The cap and the camera's minimum are
// applied after the ladder, so the result may lie between two steps.
std::int64_t iso_for(const ExposureModel& model, double denom, double cap) {
  const double wanted = iso_ladder(kIsoChoiceFactor * model.k * denom);
  return saturate_to_int64(larger_or_nan(smaller_or_nan(wanted, cap), model.iso_min));
}

std::int64_t nd_stops_for(const ExposureModel& model, double denom) {
  const double need = model.k * denom;
  // The negation sends a NaN need to zero stops as well. With a lowest ISO of 100, a need of 80
  // gets no filter.
  if (!(need < kOverexposedBelow * model.iso_min)) return 0;
  // A need of 25 against ISO 100 is 2 stops over, and ceil(1.75) gives 2. A need of 20 is 2.32
  // stops over, and ceil(2.07) gives 3.
  return saturate_to_int64(std::ceil(std::log2(model.iso_min / need) - kNdSlackStops));
}

struct CaptureKind {
  bool grid = false;
  // A view of a string literal, so it stays valid however the kind is copied; current_value is an
  // owned copy of the parameter.
  std::string_view key;               // capture_mode or obj_capture
  std::string_view continuous_value;  // distance or fly
  std::string current_value;
  bool stop = false;
};

CaptureKind capture_kind(const Plan& plan, const Params& params) {
  CaptureKind kind;
  // Anything that is not a grid is treated as an object mission. The stop tests differ: a grid
  // stops only for "stop", while an object mission stops for any value except "fly".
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
  // For example "distance/1000/400". The exact text is compared with cap_ack, so a change of
  // format here would bring back warnings that were already acknowledged.
  std::string out(value);
  out += '/';
  append_fixed(out, shutter_denom, 0);
  out += '/';
  append_int(out, iso);
  return out;
}

// Joins the options and the signature into one marker. Semicolons separate the options from each
// other and from the cap_ack part, so an option must not contain one.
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

// The nested "set" object holds parameter names with their new values, the capture key among them.
// The same figures are repeated beside it together with the stop flag, the filter stops and the
// time.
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

// Does not look at choice.found, so the result means something only when the caller has checked
// that the choice exists.
CaptureVariant variant_of(std::string_view value, const ExposureChoice& choice) {
  return {std::string(value), choice.speed, static_cast<double>(choice.shutter_denom), choice.iso};
}

}  // namespace

// Rounds up to the next step: 130 becomes 160 and anything below 100 becomes 100. The loop leaves
// out the last step, so a value beyond the ladder, or a NaN, returns 6400.
double iso_ladder(double iso) {
  for (std::size_t i = 0; i + 1 < kIsoSteps.size(); ++i)
    if (kIsoSteps[i] >= iso) return kIsoSteps[i];
  return kIsoSteps.back();
}

// Works in two passes. The first keeps each shutter step within the ISO cap with the speed it
// permits; the second finds the best speed and picks among the steps that reach it. The choice
// comes back with found unset when no step is left.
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
  // The fastest pace at which photos can follow one another: 10 m of spacing at an interval of 2 s
  // allows 5 m/s.
  const double interval_speed = spacing_m / planned_photo_interval_s(model.interval);
  for (const std::int64_t denom : kShutterSteps) {
    if (!step_allowed(denom, fast_shutter_max)) break;
    const double d = static_cast<double>(denom);
    const double need = model.k * d;
    // Faster shutters need more ISO, so this drops the fast end of the steps in dim light. With a
    // cap of 1600, a need of 1696 still passes.
    if (need > kIsoCapTolerance * cap) continue;
    // Ground covered within the blur limit per exposure: 0.02 m × 0.5 px × 1000 gives 10 m/s at
    // 1/1000 s. The lowest of this, the interval speed and the maximum speed counts.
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
    // Once the interval or the maximum speed is the limit, faster shutters gain nothing and
    // several steps tie. If blur allows 0.01 m/s per unit of denominator and the interval allows 5
    // m/s, the steps from 1/500 s on all qualify. The negated test also drops NaN speeds.
    if (!(k.speed >= kBestSpeedShare * best_speed)) continue;
    last_candidate = &k;
    // The first hit is the slowest shutter that does not overexpose, hence the one with the lowest
    // ISO.
    if (pick == nullptr && k.need >= kOverexposedBelow * model.iso_min) pick = &k;
  }
  // When each candidate overexposes, the fastest shutter is taken, because it needs the weakest
  // filter.
  if (pick == nullptr) pick = last_candidate;
  if (pick == nullptr) return choice;  // every speed NaN

  const double d = static_cast<double>(pick->denom);
  choice.found = true;
  // Rounded down, never up, so that the speed stays within the blur and interval limits: 7.68
  // becomes 7.6 m/s.
  choice.speed = std::floor(10.0 * pick->speed) / 10.0;
  choice.shutter_denom = pick->denom;
  choice.iso = iso_for(model, d, cap);
  choice.nd_stops = nd_stops_for(model, d);
  return choice;
}

// No speed enters here, since the aircraft stands still for the photo; only the ISO cap, the
// sharpness step and the allowed shutter decide. The speed in the result is left untouched.
ExposureChoice stop_and_shoot_exposure(const Params& params, const CameraSpec& camera) {
  const ExposureModel model = exposure_model(params, camera);
  const double cap = iso_cap(model, static_cast<double>(params.fast_iso_max));
  std::optional<std::int64_t> first_allowed, last_within, last_fast, chosen;
  for (const std::int64_t denom : kShutterSteps) {
    if (!step_allowed(denom, params.fast_shutter_max)) break;
    if (!first_allowed) first_allowed = denom;
    const double need = model.k * static_cast<double>(denom);
    if (!(need <= kIsoCapTolerance * cap)) continue;
    last_within = denom;
    // Slower steps are remembered only as a fallback in last_within and can become the choice when
    // nothing at 1/400 s or faster fits the cap.
    if (denom < kSharpStopDenom) continue;
    last_fast = denom;
    if (!chosen && need >= kOverexposedBelow * model.iso_min) chosen = denom;
  }
  // Order of preference: the slowest sharp step that does not overexpose, the fastest sharp one
  // within the cap, the fastest one of any kind within the cap, and last the slowest allowed step
  // although it needs more ISO than the cap.
  if (!chosen) chosen = last_fast ? last_fast : last_within ? last_within : first_allowed;
  ExposureChoice choice;
  // Reached when the shutter limit lies below the slowest solver step, so no step was allowed at
  // all.
  if (!chosen) return choice;
  const double d = static_cast<double>(*chosen);
  choice.found = true;
  choice.shutter_denom = *chosen;
  choice.iso = iso_for(model, d, cap);
  choice.nd_stops = nd_stops_for(model, d);
  return choice;
}

// Builds the params for a trial plan on a clone and leaves the caller's own untouched. Of the
// automatic fixes only "wind" carries over, and only if it was on; resuming is switched off.
Params variant_trial_params(const Params& params, bool grid, const CaptureVariant& variant) {
  Params trial = clone_params(params);
  trial.autofix = comma_list_contains(params.autofix, "wind") ? "wind" : "";
  trial.resume_on = false;
  (grid ? trial.capture_mode : trial.obj_capture) = variant.capture_value;
  trial.speed = variant.speed;
  trial.shutter_denom = variant.shutter_denom;
  trial.iso = variant.iso;
  return trial;
}

// Writes name:value fields separated by bars, such as obj_capture:fly first and iso:400 last.
// pick_marker embeds the result, so the field names have to match the parameters they set.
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

namespace {

// What the advice weighs against the plan as it is.
struct AdviceInputs {
  CaptureKind kind;
  // Borrowed, never owned: it points to the footprint's camera or to the one found by name.
  const CameraSpec* camera = nullptr;
  double gsd = 0.0;
  double spacing = 0.0;
  double total = 0.0;  // min, the plan's own
  ExposureModel model;
  double current_iso = 0.0;
};

AdviceInputs advice_inputs(const Plan& plan, const Params& params) {
  AdviceInputs in;
  in.kind = capture_kind(plan, params);
  in.camera = plan.footprint.camera ? plan.footprint.camera : &find_camera(params.camera);
  in.gsd = plan.footprint.gsd;
  in.spacing = plan.footprint.photo_spacing;
  // Without a recorded total this is zero, so no variant can count as quicker and neither warning
  // reaches its saving.
  in.total = stats_has_number(plan, stats_key::total_time_min).value_or(0.0);
  in.model = exposure_model(params, *in.camera);
  // With automatic ISO, the ISO the light needs at the plan's shutter stands in, raised to the
  // camera's minimum. The camera's maximum is not applied here; iso_cap does that when the value
  // becomes a limit.
  in.current_iso =
      params.iso > 0 ? static_cast<double>(params.iso)
                     : larger_or_nan(static_cast<double>(saturate_to_int64(in.model.k * params.shutter_denom)),
                                     in.model.iso_min);
  return in;
}

// A long continuous flight held back by the shutter: the faster shutter at
// the same ISO and the fastest one at a higher ISO, where either would help.
struct ShutterOptions {
  double speed = 0.0;  // m/s the plan flies
  ExposureChoice same_iso;
  ExposureChoice higher_iso;
  bool offer_same_iso = false;
  bool offer_higher_iso = false;
};

std::optional<ShutterOptions> slow_shutter_options(const Plan& plan, const Params& params,
                                                   const AdviceInputs& in) {
  const JsonValue* missions = plan.stats.find(stats_key::missions);
  const bool many_missions = missions && missions->is_number() && missions->number > 1.0;
  // Only flights over 8 minutes or split into several missions are worth the question; for the
  // rest the caller gets nullopt.
  if (!(in.total > 8.0 || many_missions)) return std::nullopt;
  ShutterOptions options;
  options.speed = stats_has_number(plan, stats_key::speed_ms).value_or(0.0);
  const double blur_speed = params.max_blur_px * in.gsd * params.shutter_denom;
  const double hold = moving_exposure_interval_s(exposure_time_s(params.shutter_denom));
  // The longer of the exposure's own interval and the camera's sets the pace. The floor of 0.1 s
  // prevents a division by zero.
  const double interval_speed = in.spacing / larger_or_nan(0.1, larger_or_nan(hold, in.model.interval));
  // Goes on only if blur is clearly the tightest limit, as otherwise a faster shutter would not
  // raise the speed. If the interval allows 5 m/s, a blur speed of 4 passes and 4.95 does not, the
  // border being 4.9.
  if (!(blur_speed <= 0.98 * smaller_or_nan(interval_speed, params.max_speed))) return std::nullopt;

  options.same_iso = solve_fastest_exposure(params, *in.camera, in.gsd, in.spacing, in.current_iso,
                                            params.fast_shutter_max);
  // Taking the larger of the two limits keeps this option from ending up with a lower cap than the
  // same-ISO one.
  options.higher_iso = solve_fastest_exposure(
      params, *in.camera, in.gsd, in.spacing,
      larger_or_nan(static_cast<double>(params.fast_iso_max), in.current_iso), params.fast_shutter_max);
  const ExposureChoice& same = options.same_iso;
  const ExposureChoice& higher = options.higher_iso;
  // Demands a shutter faster than the plan's and a speed more than a tenth above the one flown.
  options.offer_same_iso = flyable(same) && static_cast<double>(same.shutter_denom) > params.shutter_denom &&
                           same.speed > 1.1 * options.speed;
  // Offered only if the extra ISO buys a faster shutter than the first option does; otherwise both
  // would name the same step. The gain in time is tested later, in advise_faster_shutter.
  options.offer_higher_iso = flyable(higher) && (!same.found || higher.shutter_denom > same.shutter_denom) &&
                             static_cast<double>(higher.shutter_denom) > params.shutter_denom;
  return options;
}

// The variants to time, each at most once, and where each one's time is.
class VariantList {
 public:
  // Returns the position under which at() later finds the time. Entries are only appended, so
  // earlier positions stay valid.
  std::optional<std::size_t> add(bool wanted, const CaptureVariant& variant) {
    if (!wanted) return std::nullopt;
    variants_.push_back(variant);
    return variants_.size() - 1;
  }
  // Hands over the whole batch in one call and skips it when there is nothing to time. The timer
  // has to return its times in the order of the variants.
  void time(const VariantTimer& time_variants) {
    if (!variants_.empty()) times_ = time_variants(variants_);
  }
  // A variant that was not added, or one beyond the times returned, gives a default VariantTime,
  // so callers need no check of their own on the index.
  VariantTime at(std::optional<std::size_t> index) const {
    return index && *index < times_.size() ? times_[*index] : VariantTime{};
  }

 private:
  std::vector<CaptureVariant> variants_;
  std::vector<VariantTime> times_;
};

// Stop & shoot where continuous capture would save much time.
void advise_continuous(Plan& plan, const Params& params, const AdviceInputs& in,
                       const ExposureChoice& fastest, const CaptureVariant& continuous,
                       const VariantTime& continuous_time) {
  if (!continuous_time.timed) return;
  // Worth a switch: a fifth of the time and a minute saved (half a minute
  // around an object).
  const double minutes = continuous_time.minutes;
  const double needed_saving_min = in.kind.grid ? 1.0 : 0.5;
  // Both conditions must hold. For a 10 minute grid, 7.5 minutes qualifies and 8.5 does not. For a
  // 4 minute job, 3.1 minutes is under four fifths but saves only 0.9, enough around an object and
  // too little for a grid.
  if (!(minutes < 0.8 * in.total && in.total - minutes >= needed_saving_min)) return;
  // Built from the proposed setting, so an acknowledged proposal stays quiet until the solver
  // arrives at another shutter or ISO.
  const std::string signature = advice_signature(
      in.kind.continuous_value, static_cast<double>(fastest.shutter_denom), fastest.iso);
  if (params.cap_ack == signature) return;
  std::string text = "Continuous capture";
  if (!in.kind.grid) text += " (flying through every photo point)";
  text += " would take ";
  append_fixed(text, minutes, 1);
  text += " min instead of ";
  append_fixed(text, in.total, 1);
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
  text += pick_marker("c=" + format_capture_pick(in.kind.key, continuous), signature);
  plan.warnings.push_back(std::move(text));
}

// The options of a long flight held back by the shutter, each offered when it
// saves a tenth of the time.
void advise_faster_shutter(Plan& plan, const Params& params, const AdviceInputs& in,
                           const ShutterOptions& options, const VariantTime& same_iso_time,
                           const VariantTime& higher_iso_time) {
  std::vector<std::string> choices;
  std::vector<std::string> descriptions;
  // Adds to both lists together, so that the marker's options and the readable descriptions stay
  // in the same order. The variant keeps the plan's current capture value and changes only speed,
  // shutter and ISO.
  const auto offer = [&](char option, const ExposureChoice& choice, const VariantTime& time,
                         std::string description) {
    const CaptureVariant variant = variant_of(in.kind.current_value, choice);
    // The braces make a string of two characters, such as "f="; parentheses would select the
    // constructor that takes a count and a character.
    choices.push_back(std::string{option, '='} + format_capture_pick(in.kind.key, variant));
    description += " \u2192 ";
    append_fixed(description, time.minutes, 1);
    description += " min";
    descriptions.push_back(std::move(description));
  };
  if (options.offer_same_iso && same_iso_time.timed && same_iso_time.minutes < 0.9 * in.total) {
    std::string text = "faster shutter 1/";
    append_int(text, options.same_iso.shutter_denom);
    text += " s at ISO ";
    append_int(text, options.same_iso.iso);
    offer('f', options.same_iso, same_iso_time, std::move(text));
  }
  if (options.offer_higher_iso && higher_iso_time.timed && higher_iso_time.minutes < 0.9 * in.total) {
    std::string text = "higher ISO ";
    append_int(text, options.higher_iso.iso);
    text += " with 1/";
    append_int(text, options.higher_iso.shutter_denom);
    text += " s";
    offer('i', options.higher_iso, higher_iso_time, std::move(text));
  }
  if (choices.empty()) return;
  // Signed with the plan's own shutter and ISO, unlike the continuous advice, because the question
  // is whether the present setting is intended. Changing the shutter asks it again.
  const std::string signature =
      advice_signature(in.kind.current_value, params.shutter_denom, saturate_to_int64(in.current_iso));
  if (params.cap_ack == signature) return;
  std::string text = "Long flight (";
  append_fixed(text, in.total, 1);
  text += " min) at ";
  text += format_shutter_time(params.shutter_denom);
  text += ": the shutter limits the speed to ";
  append_fixed(text, options.speed, 1);
  text += " m/s. Is the slow shutter intended? Possible: ";
  std::string joined_options;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) {
      text += " \u00B7 ";
      joined_options += ';';
    }
    text += descriptions[i];
    joined_options += choices[i];
  }
  text += ". ";
  text += pick_marker(joined_options, signature);
  plan.warnings.push_back(std::move(text));
}

}  // namespace

// Reads what it needs from the plan first and writes to it only after the timing: the statistics
// entry, then a possible warning. The timer is called at most once, and not at all when no variant
// qualifies.
void advise_capture(Plan& plan, const Params& params, const VariantTimer& time_variants) {
  const AdviceInputs in = advice_inputs(plan, params);

  // Every variant the advice may weigh is known before any is timed, so
  // they are timed together.
  const ExposureChoice fastest = solve_fastest_exposure(params, *in.camera, in.gsd, in.spacing,
                                                        static_cast<double>(params.fast_iso_max),
                                                        params.fast_shutter_max);
  // Built even if the solver found nothing; the flyable test on adding it keeps such a variant
  // from being timed.
  const CaptureVariant continuous = variant_of(in.kind.continuous_value, fastest);
  const ExposureChoice stop_exposure = stop_and_shoot_exposure(params, *in.camera);
  const CaptureVariant stop_variant{"stop", 0.0, static_cast<double>(stop_exposure.shutter_denom),
                                    stop_exposure.iso};
  // A plan that already stops has no speed for a faster shutter to raise, so these options exist
  // only for continuous capture.
  const std::optional<ShutterOptions> shutter =
      in.kind.stop ? std::nullopt : slow_shutter_options(plan, params, in);

  VariantList variants;
  const auto continuous_at = variants.add(flyable(fastest), continuous);
  const auto stop_at = variants.add(stop_exposure.found, stop_variant);
  std::optional<std::size_t> same_iso_at;
  std::optional<std::size_t> higher_iso_at;
  if (shutter) {
    same_iso_at = variants.add(shutter->offer_same_iso,
                               variant_of(in.kind.current_value, shutter->same_iso));
    higher_iso_at = variants.add(shutter->offer_higher_iso,
                                 variant_of(in.kind.current_value, shutter->higher_iso));
  }
  variants.time(time_variants);
  // A setting that adds a line the drone cannot fly against the wind is no option.
  const double own_wind_bad = stats_has_number(plan, stats_key::wind_bad).value_or(0.0);
  const auto flyable_time = [own_wind_bad](VariantTime time) {
    // Clearing timed is enough to remove the variant, because each later use tests that flag
    // first. The negated comparison also rejects a NaN count.
    if (!(time.wind_bad_lines <= own_wind_bad)) time.timed = false;
    return time;
  };
  const VariantTime continuous_time = flyable_time(variants.at(continuous_at));
  const VariantTime stop_time = flyable_time(variants.at(stop_at));

  // Only a setting that flies the job faster than the plan is worth offering,
  // unless the plan already flies it: then it is the fastest there is, and
  // the page says the plan is at it rather than that nothing is faster.
  const auto own = [&](const CaptureVariant& variant) {
    // Exact comparison is intended: the plan counts as flying the variant only if the capture
    // value, speed, shutter and ISO are all identical.
    return variant.capture_value == in.kind.current_value && variant.speed == params.speed &&
           variant.shutter_denom == params.shutter_denom && variant.iso == params.iso;
  };
  const auto faster = [&](const VariantTime& time, const CaptureVariant& variant) {
    return time.timed && (time.minutes < in.total || own(variant));
  };
  JsonValue entry = JsonValue::null();
  // Continuous capture wins a tie and also wins when stop & shoot has no time. If it wins but is
  // not faster than the plan, the entry stays null, since stop & shoot would not be quicker
  // either.
  if (continuous_time.timed && !(stop_time.timed && continuous_time.minutes > stop_time.minutes)) {
    if (faster(continuous_time, continuous))
      entry = fastest_entry(in.kind.key, continuous, false, fastest.nd_stops, continuous_time.minutes);
  } else if (faster(stop_time, stop_variant)) {
    entry = fastest_entry(in.kind.key, stop_variant, true, stop_exposure.nd_stops, stop_time.minutes);
  }
  // Written in any case, so the key holds null when there is nothing to offer.
  json_set_key(plan.stats, stats_key::fastest, std::move(entry));

  // The two warnings exclude each other: a stopping plan may be advised to fly continuously, a
  // continuous one to use a faster shutter.
  if (in.kind.stop) {
    advise_continuous(plan, params, in, fastest, continuous, continuous_time);
  } else if (shutter) {
    advise_faster_shutter(plan, params, in, *shutter, flyable_time(variants.at(same_iso_at)),
                          flyable_time(variants.at(higher_iso_at)));
  }
}
