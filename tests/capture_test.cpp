/*
 * Tests the exposure solver and the capture advice built on it, from single formulas up to whole
 * planning requests. The first tests check exposure and solver results against tables worked out
 * by hand. The advice and timing tests then replace the planning step with a stub that returns
 * chosen flight times and records the settings it was called with, so thresholds and wording can
 * be checked without real flights. The last groups use the real planners: they read the offers out
 * of a plan's warnings and stats, apply them to the same request, plan again and compare the
 * result with what was promised. Trials run on several threads, so stubs guard what they share.
 */
#include "capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cam.h"
#include "planner.h"
#include "util.h"

namespace {

// Turns a JSON value into text for string comparison. The order of an object's keys therefore
// counts as part of the expected result, not just their values.
std::string compact(const JsonValue& v) {
  std::string out;
  write_json_compact(v, out);
  return out;
}

// Returns a reference, because finished_plan stores the address of this camera in a footprint.
// Tests that change lens data copy it into a CameraSpec first.
const CameraSpec& hasselblad() { return find_camera("hasselblad"); }

// Starting point for most cases. With the aperture left automatic the lens works at f/4, so ISO =
// 100 * 16 / 32768 * shutter_denom, about 0.0488 per unit: 1/2000 s needs ISO 97.7.
Params sunny() {
  Params p;
  p.scene_light = "sunny";  // EV 15
  return p;
}

// ---------------------------------------------------------------------------
// Exposure model

TEST(CaptureExposure, MatchesTheExposureEquation) {
  // ISO S for f-number N and time t at EV100: S = 100 * N^2 / (t * 2^EV).
  // Sunny 16: f/16 at EV 15 needs 1/128 s at ISO 100.
  CameraSpec wide = hasselblad();
  // Widens the lens range so that f/16 is not clamped to a smaller f_max, which would spoil the
  // Sunny 16 figures.
  wide.f_max = 22;
  Params p = sunny();
  p.aperture = 16;
  const double n = exposure_f_number(wide, p);
  EXPECT_EQ(n, 16.0);
  // The factor is ISO multiplied by exposure time, so multiplying by the shutter denominator gives
  // the ISO. Here 100 * 256 / 32768 = 0.78125, and 0.78125 * 128 = 100.
  EXPECT_DOUBLE_EQ(exposure_iso_factor(p, n, 15.0) * 128.0, 100.0);
  // Hasselblad at its default f/4, 1/1000 s in sun needs ISO 48.8.
  const double k = exposure_iso_factor(p, exposure_f_number(hasselblad(), Params{}), 15.0);
  EXPECT_NEAR(k * 1000.0, 48.828125, 1e-12);
  // A fitted ND8 triples the stops, +1 EV compensation halves the ISO.
  p.nd_filter = 3;
  // nd_filter counts stops, so 3 stops cost a factor of 2^3 = 8 in light and ISO 100 becomes 800.
  // It is reset to 0 before the next check so the two corrections are not mixed.
  EXPECT_DOUBLE_EQ(exposure_iso_factor(p, 16.0, 15.0) * 128.0, 800.0);
  p.nd_filter = 0;
  p.ev_comp = 1.0;
  EXPECT_DOUBLE_EQ(exposure_iso_factor(p, 16.0, 15.0) * 128.0, 50.0);
}

// The order of the rules matters: a fixed f-number wins over the setting, then aperture 0 stands
// for automatic and starts from f/4, and whatever comes out is held within f_min and f_max.
TEST(CaptureExposure, FNumberRules) {
  struct Case {
    // f_fixed 0 means the lens has no fixed f-number, and aperture 0 means automatic.
    double f_min, f_max, f_fixed, aperture, expected;
  };
  const Case cases[] = {
      {2.8, 2.8, 2.8, 8.0, 2.8},   // fixed aperture ignores the setting
      {2.8, 11, 0, 0.0, 4.0},      // automatic: f/4
      {5.6, 11, 0, 0.0, 5.6},      // f/4 kept within the range
      {2.0, 3.5, 0, 0.0, 3.5},
      {4.5, 4.5, 0, 0.0, 4.5},     // one f-number: f_min
      {2.8, 11, 0, 16.0, 11.0},    // clamped to f_max
      {2.8, 11, 0, 2.0, 2.8},      // and to f_min
  };
  for (const Case& c : cases) {
    CameraSpec camera = hasselblad();
    camera.f_min = c.f_min;
    camera.f_max = c.f_max;
    camera.f_fixed = c.f_fixed;
    Params p;
    p.aperture = c.aperture;
    EXPECT_EQ(exposure_f_number(camera, p), c.expected) << c.f_min << " " << c.f_max << " " << c.aperture;
  }
}

TEST(CaptureExposure, IsoLadder) {
  EXPECT_EQ(iso_ladder(0), 100);
  EXPECT_EQ(iso_ladder(100), 100);
  EXPECT_EQ(iso_ladder(100.01), 125);
  EXPECT_EQ(iso_ladder(587.5), 640);
  EXPECT_EQ(iso_ladder(5000), 5000);
  EXPECT_EQ(iso_ladder(5000.5), 6400);
  EXPECT_EQ(iso_ladder(1e9), 6400);
}

// ---------------------------------------------------------------------------
// Solver: hasselblad, 2 cm GSD, 20 m photo spacing unless the case says else.

struct SolverCase {
  const char* what;
  std::function<void(Params&, CameraSpec&)> setup;
  // Passed to solve_fastest_exposure. The stop and shoot table leaves it at 0 and does not read
  // it; there the ISO cap comes from Params.
  double iso_limit;
  ExposureChoice expected;
};

// The blur limit gives speed = 0.5 px * 0.02 m * shutter_denom, so 1/1000 s allows 10 m/s and
// 1/240 s allows 2.4 m/s. Beyond 1/1500 s the 15 m/s ceiling takes over, and faster steps gain
// nothing. The speed rows follow from this and from the ISO each step needs.
TEST(CaptureSolver, FastestExposureTable) {
  const SolverCase cases[] = {
      // Blur allows 15 m/s from 1/1600 s; 1/1600 needs ISO 78 < 80, so 1/2000.
      {"sunny", [](Params&, CameraSpec&) {}, 800, {true, 15.0, 2000, 100, 0}},
      // Overcast (EV 12) under ISO 100: 1/240 s is the fastest that fits.
      {"dark, ISO 100", [](Params& p, CameraSpec&) { p.scene_light = "overcast"; }, 100, {true, 2.4, 240, 100, 0}},
      {"dark, ISO 800", [](Params& p, CameraSpec&) { p.scene_light = "overcast"; }, 800, {true, 15.0, 1600, 640, 0}},
      // A limit above the camera's iso_max is capped to it, one below iso_min raised.
      {"cap to iso_max", [](Params& p, CameraSpec&) { p.scene_light = "dusk"; }, 50000,
       {true, 10.0, 1000, 6400, 0}},
      {"raise to iso_min", [](Params& p, CameraSpec&) { p.scene_light = "overcast"; }, 10, {true, 2.4, 240, 100, 0}},
      // A fixed f/2.8 lens ignores aperture 11.
      {"fixed aperture",
       [](Params& p, CameraSpec& c) {
         c.f_fixed = 2.8;
         p.aperture = 11;
         p.scene_light = "overcast";
       },
       100, {true, 5.0, 500, 100, 0}},
      // Too bright for 1/8000 s at ISO 100: the fastest candidate and the ND stops missing.
      {"ND8",
       [](Params& p, CameraSpec&) {
         // At f/2.8 with +3.5 EV even 1/8000 s needs just ISO 16.9. Two ND stops would lift that
         // to 67.7, still under the 80 that counts as bright enough, so the solver reports 3.
         p.aperture = 2.8;
         p.ev_comp = 3.5;
       },
       800, {true, 15.0, 8000, 100, 3}},
      // The interval limits the speed: 10 m spacing / (1.15 * 2 s + 0.1) = 4.17 m/s from
      // 1/500 s on; of the equally fast steps the first bright enough wins.
      {"raw interval", [](Params& p, CameraSpec&) { p.photo_format = "raw"; }, 800, {true, 4.1, 2000, 100, 0}},
      {"max speed", [](Params& p, CameraSpec&) { p.max_speed = 7.77; }, 800, {true, 7.7, 2000, 100, 0}},
      {"shutter cap", [](Params& p, CameraSpec&) { p.fast_shutter_max = 1000; }, 800, {true, 10.0, 1000, 100, 1}},
      // Nothing allowed, or the light too weak even at 1/60 s.
      {"no step", [](Params& p, CameraSpec&) { p.fast_shutter_max = 50; }, 800, {false, 0, 0, 0, 0}},
      {"too dark", [](Params& p, CameraSpec&) { p.scene_light = "dusk"; }, 100, {false, 0, 0, 0, 0}},
  };
  for (const SolverCase& c : cases) {
    Params p = sunny();
    CameraSpec camera = hasselblad();
    c.setup(p, camera);
    // The row is recognised by its text, so renaming it would silently put it back to 20 m spacing
    // and change the expected speed.
    const double spacing = (std::string(c.what) == "raw interval") ? 10.0 : 20.0;
    const ExposureChoice e = solve_fastest_exposure(p, camera, 0.02, spacing, c.iso_limit, p.fast_shutter_max);
    EXPECT_EQ(e.found, c.expected.found) << c.what;
    // Speeds are rounded down to 0.1 m/s, never up, since rounding up would break the blur or
    // interval limit: 4.17 becomes 4.1 and a maximum of 7.77 becomes 7.7.
    EXPECT_DOUBLE_EQ(e.speed, c.expected.speed) << c.what;
    EXPECT_EQ(e.shutter_denom, c.expected.shutter_denom) << c.what;
    EXPECT_EQ(e.iso, c.expected.iso) << c.what;
    EXPECT_EQ(e.nd_stops, c.expected.nd_stops) << c.what;
  }
}

// Hovering removes blur as a limit, so the shutter is picked by light alone, with 1/400 s as the
// preferred slowest step. The rows walk through the fallbacks in turn. For the 1/320 s row, the
// needed ISO is 15.6; two stops give 62.5, still below 80, so 3 are reported.
TEST(CaptureSolver, StopAndShootFallbacks) {
  const SolverCase cases[] = {
      // First step from 1/400 s whose ISO reaches 80: 1/2000 s.
      {"sunny", [](Params&, CameraSpec&) {}, 0, {true, 0, 2000, 100, 0}},
      // Too bright everywhere: the last step of 1/400 s and up, with ND.
      {"bright", [](Params& p, CameraSpec&) { p.aperture = 2.8; p.ev_comp = 3.5; }, 0, {true, 0, 8000, 100, 3}},
      // Nothing at 1/400 s or faster allowed: the last step within the cap.
      {"slow only", [](Params& p, CameraSpec&) { p.fast_shutter_max = 320; }, 0, {true, 0, 320, 100, 3}},
      // Nothing within the ISO cap: the first allowed step, at the cap.
      {"too dark", [](Params& p, CameraSpec&) { p.scene_light = "dusk"; p.fast_iso_max = 100; }, 0, {true, 0, 60, 100, 0}},
      // No step allowed at all: no exposure, the variant stays untimed.
      {"no step", [](Params& p, CameraSpec&) { p.fast_shutter_max = 59; }, 0, {false, 0, 0, 0, 0}},
  };
  for (const SolverCase& c : cases) {
    Params p = sunny();
    // Takes the setup function's second argument. None of these rows changes the camera, and the
    // call below gets the unmodified one.
    CameraSpec unused = hasselblad();
    c.setup(p, unused);
    const ExposureChoice e = stop_and_shoot_exposure(p, hasselblad());
    EXPECT_EQ(e.found, c.expected.found) << c.what;
    EXPECT_EQ(e.shutter_denom, c.expected.shutter_denom) << c.what;
    EXPECT_EQ(e.iso, c.expected.iso) << c.what;
    EXPECT_EQ(e.nd_stops, c.expected.nd_stops) << c.what;
  }
}

// Speed and shutter denominator are written with one decimal and ISO as a whole number. The text
// is matched exactly because it ends up inside the advice markers that other code splits at the
// colons and bars.
TEST(CaptureSolver, PickValueText) {
  EXPECT_EQ(format_capture_pick("capture_mode", {"distance", 5.3, 1000, 400}),
            "capture_mode:distance|speed:5.3|shutter_denom:1000.0|iso:400");
  EXPECT_EQ(format_capture_pick("obj_capture", {"stop", 0, 2000, 100}),
            "obj_capture:stop|speed:0.0|shutter_denom:2000.0|iso:100");
}

// ---------------------------------------------------------------------------
// Advice, with trial plans whose times the test chooses. Trial plans come back
// as video plans so the flight-time simulation leaves their times alone.

struct Trials {
  // An empty result makes the trial fail instead of giving it a time.
  std::function<std::optional<double>(const Params&)> minutes;
  std::mutex lock;  // trials run on threads of their own
  std::vector<Params> calls;

  // Takes no lock, so call it after the timing call has returned and no trial can still be adding
  // entries. The order of calls depends on thread timing, which is why tests filter by mode rather
  // than index into the full list.
  std::vector<Params> calls_with(std::string_view capture_mode) {
    std::vector<Params> out;
    for (const Params& p : calls)
      if (p.capture_mode == capture_mode) out.push_back(p);
    return out;
  }
};

// Keeps the default planning steps and swaps just the planning call for the stub. The stub holds
// shared ownership of the trials, so they live as long as any copy of the steps.
PlanningSteps trial_steps(std::shared_ptr<Trials> trials) {
  PlanningSteps steps = default_planning_steps();
  steps.plan = [trials](const Params& params, const MissionGeometry&,
                        const TakeoffPoint&) -> std::expected<Plan, std::string> {
    {
      // Held for the recording alone. The minutes function must run outside the lock, because one
      // test makes trials wait for each other there; with the lock held, the second trial could
      // never arrive.
      const std::lock_guard<std::mutex> held(trials->lock);
      trials->calls.push_back(clone_params(params));
    }
    const auto minutes = trials->minutes(params);
    // A failed plan, as opposed to a plan with no time, is what a trial sees when the real planner
    // rejects the settings.
    if (!minutes) return std::unexpected(std::string("trial failed"));
    Plan plan = new_plan("video", clone_params(params), make_local_origin(47, 8), GridFootprint{});
    json_set_key(plan.stats, "total_time_min", JsonValue::num(*minutes));
    return plan;
  };
  return steps;
}

// Builds the answer that the advice is asked about, without planning anything. The footprint gives
// the solver its camera, 2 cm ground resolution and 20 m spacing. The three stats are written in a
// fixed order, so a new "fastest" key lands in fourth place.
Plan finished_plan(const std::string& type, double total_min, double speed_ms = 5.0, double missions = 1) {
  GridFootprint footprint;
  footprint.camera = &hasselblad();
  footprint.gsd = 0.02;
  footprint.photo_spacing = 20.0;
  Plan plan = new_plan(type, sunny(), make_local_origin(47, 8), footprint);
  json_set_key(plan.stats, "total_time_min", JsonValue::num(total_min));
  json_set_key(plan.stats, "missions", JsonValue::num(missions));
  json_set_key(plan.stats, "speed_ms", JsonValue::num(speed_ms));
  return plan;
}

struct AdviceRun {
  Plan plan;
  std::shared_ptr<Trials> trials;
};

// Runs the advice on a finished plan, with trial times taken from the given function, and returns
// the changed plan together with the record of trials. The plan type decides whether the grid or
// the object capture setting is varied.
AdviceRun run_advice(Plan plan, const Params& params, std::function<std::optional<double>(const Params&)> minutes) {
  auto trials = std::make_shared<Trials>();
  trials->minutes = std::move(minutes);
  MissionGeometry geometry;
  geometry.poi = LatLon{47, 8};
  const PlanningSteps steps = trial_steps(trials);
  const bool grid = plan.mission_type == "grid";
  advise_capture(plan, params, [&](std::span<const CaptureVariant> variants) {
    // No time is handed over for the answer's own settings, so a variant equal to them is planned
    // like the others and shows up in the recorded calls.
    return time_capture_variants(steps, params, grid, geometry, TakeoffPoint{true, 47, 8}, variants,
                                 std::nullopt);
  });
  return {std::move(plan), trials};
}

// Keeps warnings that carry a pick marker. Other warnings and other kinds of marker are ignored,
// so unrelated notes do not disturb the counts.
std::vector<std::string> advice_of(const Plan& plan) {
  std::vector<std::string> out;
  for (const std::string& w : plan.warnings)
    if (auto m = find_action_marker(w); m && m->kind == "pick") out.push_back(w);
  return out;
}

Params stop_grid() {
  Params p = sunny();
  p.capture_mode = "stop";
  return p;
}

// The full advice for the sunny solver result. The part after "k=" is the acknowledgement
// signature: capture mode, shutter denominator and ISO of the offered variant.
const char* kAdviceA =
    "Continuous capture would take 7.9 min instead of 10.0 min with stop & shoot: 15.0 m/s at 1/2000 s, ISO "
    "100 (blur \xE2\x89\xA4 0.5 px). Switch? \xE2\x9F\xA8pick:cap:c=capture_mode:distance|speed:15.0|"
    "shutter_denom:2000.0|iso:100;k=cap_ack:distance/2000/100\xE2\x9F\xA9";

// Two conditions must both hold: the new time is below 0.8 of the old one, and the saving reaches
// a minimum. For a 2.5 min plan the first limit is 2.0, so 1.95 passes it, but the 0.55 min saved
// is enough for an orbit and too little for a grid. The facade row at 2.05 misses both.
TEST(CaptureAdvice, SwitchToContinuousWhenItSavesEnough) {
  struct Case {
    const char* type;
    double total, continuous;
    bool advised;
  };
  const Case cases[] = {
      {"grid", 10.0, 7.9, true},  {"grid", 10.0, 8.0, false},   // needs less than 0.8 T
      {"grid", 3.0, 2.0, true},   {"grid", 2.5, 1.95, false},   // a grid needs 1.0 min saved
      {"orbit", 2.5, 1.95, true}, {"facade", 2.5, 2.05, false},  // an object 0.5 min
  };
  for (const Case& c : cases) {
    Params params = stop_grid();
    params.obj_capture = "stop";
    const auto run = run_advice(finished_plan(c.type, c.total), params, [&](const Params& p) -> std::optional<double> {
      const bool continuous = std::string(c.type) == "grid" ? p.capture_mode == "distance" : p.obj_capture == "fly";
      // The stop trial is given a time far above each plan total, so it can neither win nor affect
      // the result.
      return continuous ? c.continuous : 20.0;
    });
    EXPECT_EQ(advice_of(run.plan).size(), c.advised ? 1u : 0u) << c.type << " " << c.total << " " << c.continuous;
    // Trial plans never carry the user's fixes, a resume or terrain following.
    for (const Params& p : run.trials->calls) {
      EXPECT_EQ(p.autofix, "");
      EXPECT_FALSE(p.resume_on);
    }
  }
  Params params = stop_grid();
  // Armed fixes and a resume on the request must not change the advice text or the number of
  // trials.
  params.autofix = "wind,height";
  params.resume_on = true;
  const auto run = run_advice(finished_plan("grid", 10.0), params, [](const Params& p) -> std::optional<double> {
    return p.capture_mode == "distance" ? 7.9 : 12.0;
  });
  ASSERT_EQ(run.plan.warnings.size(), 1u);
  EXPECT_EQ(run.plan.warnings[0], kAdviceA);
  const auto marker = find_action_marker(run.plan.warnings[0]);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->kind, "pick");
  // The marker has to close the warning, with no text after it.
  EXPECT_EQ(marker->end, run.plan.warnings[0].size());
  // The continuous trial ran with the solver's values, the stop trial with the stop exposure.
  ASSERT_EQ(run.trials->calls.size(), 2u);
  const auto continuous = run.trials->calls_with("distance");
  const auto stop = run.trials->calls_with("stop");
  ASSERT_EQ(continuous.size(), 1u);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(continuous[0].speed, 15.0);
  EXPECT_EQ(continuous[0].shutter_denom, 2000.0);
  EXPECT_EQ(continuous[0].iso, 100);
  // Speed 0 is how a stop and shoot variant is expressed, both here and in the "set" object of the
  // fastest entry.
  EXPECT_EQ(stop[0].speed, 0.0);
  // The "set" part holds settings that can be merged into a request as they are; the rest
  // describes the result. Continuous wins here because 7.9 is below both the stop trial's 12.0 and
  // the plan's 10.0.
  EXPECT_EQ(compact(*run.plan.stats.find("fastest")),
            R"({"set":{"capture_mode":"distance","speed":15,"shutter_denom":2000,"iso":100},"stop":false,)"
            R"("speed":15,"shutter_denom":2000,"iso":100,"nd":0,"time_min":7.9})");
}

// Object missions use obj_capture with "fly" and a longer opening phrase. The 3 missing ND stops
// are shown as ND8 in the text but appear in neither the settings nor the signature, and the blur
// figure follows max_blur_px instead of a fixed 0.5.
TEST(CaptureAdvice, ObjectTextAndNdFilter) {
  Params params = sunny();
  params.obj_capture = "anything";  // every value but "fly" counts as stop & shoot
  params.aperture = 2.8;
  params.ev_comp = 3.5;
  params.max_blur_px = 1.25;
  const auto run = run_advice(finished_plan("orbit", 6.0), params, [](const Params& p) -> std::optional<double> {
    return p.obj_capture == "fly" ? 4.0 : 6.0;
  });
  ASSERT_EQ(advice_of(run.plan).size(), 1u);
  EXPECT_EQ(run.plan.warnings[0],
            "Continuous capture (flying through every photo point) would take 4.0 min instead of 6.0 min with stop "
            "& shoot: 15.0 m/s at 1/8000 s, ISO 100 + ND8 (blur \xE2\x89\xA4 1.25 px). Switch? \xE2\x9F\xA8"
            "pick:cap:c=obj_capture:fly|speed:15.0|shutter_denom:8000.0|iso:100;k=cap_ack:fly/8000/100\xE2\x9F\xA9");
}

TEST(CaptureAdvice, AcknowledgedAdviceStaysSilentButFastestIsWritten) {
  Params params = stop_grid();
  // Has to match the signature of the offered variant exactly. If the solver later picks another
  // shutter or ISO, the signature differs and the advice would appear again.
  params.cap_ack = "distance/2000/100";
  const auto run = run_advice(finished_plan("grid", 10.0), params, [](const Params& p) -> std::optional<double> {
    return p.capture_mode == "distance" ? 7.9 : 12.0;
  });
  EXPECT_TRUE(run.plan.warnings.empty());
  EXPECT_TRUE(run.plan.stats.find("fastest")->is_object());
}

// A tie at 5.0 goes to continuous capture, and stop and shoot must be strictly quicker to win. A
// failed trial drops out of the comparison, and when both fail the entry becomes null instead of
// keeping an earlier value.
TEST(CaptureAdvice, FastestEntryChoosesTheQuickerVariant) {
  struct Case {
    std::optional<double> continuous, stop;
    const char* expected;
  };
  const Case cases[] = {
      {5.0, 5.0, R"({"set":{"capture_mode":"distance","speed":15,"shutter_denom":2000,"iso":100},"stop":false,)"
                 R"("speed":15,"shutter_denom":2000,"iso":100,"nd":0,"time_min":5})"},
      {5.0, 4.5, R"({"set":{"capture_mode":"stop","speed":0,"shutter_denom":2000,"iso":100},"stop":true,)"
                 R"("speed":0,"shutter_denom":2000,"iso":100,"nd":0,"time_min":4.5})"},
      {std::nullopt, 4.5, R"({"set":{"capture_mode":"stop","speed":0,"shutter_denom":2000,"iso":100},"stop":true,)"
                          R"("speed":0,"shutter_denom":2000,"iso":100,"nd":0,"time_min":4.5})"},
      {std::nullopt, std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    Plan plan = finished_plan("grid", 10.0);
    // Placed after the three stats of finished_plan, so the check on the fourth key below shows
    // that the value is overwritten where it stands and not removed and appended.
    json_set_key(plan.stats, "fastest", JsonValue::str("old"));
    const auto run = run_advice(std::move(plan), sunny(), [&](const Params& p) {
      return p.capture_mode == "stop" ? c.stop : c.continuous;
    });
    EXPECT_EQ(compact(*run.plan.stats.find("fastest")), c.expected);
    // Replaced in place: still the fourth key.
    EXPECT_EQ(run.plan.stats.entries[3].first, "fastest");
  }
}

TEST(CaptureAdvice, NoShutterStepStillReturnsThePlan) {
  Params params = stop_grid();
  // Slower than the slowest step of 1/60 s, so neither variant gets an exposure. The trial time of
  // 1.0 min would win easily, which makes a wrongly started trial visible in the results.
  params.fast_shutter_max = 40;
  const auto run = run_advice(finished_plan("grid", 10.0), params, [](const Params&) { return 1.0; });
  EXPECT_TRUE(run.trials->calls.empty());
  EXPECT_TRUE(run.plan.stats.find("fastest")->is_null());
  EXPECT_TRUE(run.plan.warnings.empty());
}

// At dusk with a fine ground resolution the fastest sharp continuous capture
// is 0.3 m/s: slower than any waypoint leg flies, so it is neither offered nor
// the fastest, however quick a trial would call it; stop & shoot is compared.
TEST(CaptureAdvice, ContinuousBelowTheWaypointMinimumIsNeverOffered) {
  struct Case {
    const char* what;
    const char* capture_mode;
    double total;
    const char* fastest;
  };
  const Case cases[] = {
      {"stop & shoot plan", "stop", 20.0,
       R"({"set":{"capture_mode":"stop","speed":0,"shutter_denom":120,"iso":800},"stop":true,)"
       R"("speed":0,"shutter_denom":120,"iso":800,"nd":0,"time_min":9})"},
      {"continuous plan", "distance", 20.0,
       R"({"set":{"capture_mode":"stop","speed":0,"shutter_denom":120,"iso":800},"stop":true,)"
       R"("speed":0,"shutter_denom":120,"iso":800,"nd":0,"time_min":9})"},
      // Stop & shoot would be slower than the plan: nothing is offered as faster.
      {"nothing faster", "distance", 8.0, "null"},
  };
  for (const Case& c : cases) {
    Params params = sunny();
    params.scene_light = "dusk";
    params.capture_mode = c.capture_mode;
    params.shutter_denom = 60;
    Plan plan = finished_plan("grid", c.total, 0.3);
    // The blur limit becomes 0.5 px * 0.005 m * 120 = 0.3 m/s at 1/120 s, the fastest step that
    // ISO 800 allows in this light.
    plan.footprint.gsd = 0.005;
    const auto run = run_advice(std::move(plan), params, [](const Params& p) -> std::optional<double> {
      // Continuous capture is made to look much quicker on purpose. If the speed check were
      // skipped, it would take the fastest entry in each row.
      return p.capture_mode == "stop" ? 9.0 : 1.0;
    });
    EXPECT_TRUE(run.trials->calls_with("distance").empty()) << c.what;
    EXPECT_TRUE(advice_of(run.plan).empty()) << c.what;
    EXPECT_EQ(compact(*run.plan.stats.find("fastest")), c.fastest) << c.what;
  }
}

// Continuous capture at 1/100 s, held back by the shutter.
Params slow_shutter() {
  Params p = sunny();
  p.capture_mode = "distance";
  p.shutter_denom = 100;
  return p;
}

TEST(CaptureAdvice, SlowShutterOffersFasterShutterAndHigherIso) {
  Params params = slow_shutter();
  params.scene_light = "overcast";
  params.iso = 100;
  const auto run = run_advice(finished_plan("grid", 12.0, 1.0), params, [](const Params& p) -> std::optional<double> {
    if (p.capture_mode == "stop") return 30.0;
    // The shutter denominator tells the two options apart, so swapped times would show up in the
    // expected text.
    if (p.shutter_denom == 240) return 10.0;
    if (p.shutter_denom == 1600) return 4.0;
    return 11.0;
  });
  ASSERT_EQ(advice_of(run.plan).size(), 1u);
  EXPECT_EQ(run.plan.warnings[0],
            "Long flight (12.0 min) at 1/100 s: the shutter limits the speed to 1.0 m/s. Is the slow shutter "
            "intended? Possible: faster shutter 1/240 s at ISO 100 \xE2\x86\x92 10.0 min \xC2\xB7 higher ISO 640 "
            "with 1/1600 s \xE2\x86\x92 4.0 min. \xE2\x9F\xA8pick:cap:f=capture_mode:distance|speed:2.4|"
            "shutter_denom:240.0|iso:100;i=capture_mode:distance|speed:15.0|shutter_denom:1600.0|iso:640;"
            "k=cap_ack:distance/100/100\xE2\x9F\xA9");
}

// The advice needs a long flight or more than one mission, continuous capture, a speed held down
// by the shutter, an option that saves enough, and no acknowledgement. Each row but the first and
// third breaks one of these. The saving must exceed a tenth: 10.8 of 12.0 min is not enough.
TEST(CaptureAdvice, SlowShutterConditions) {
  struct Case {
    const char* what;
    double total, missions;
    std::function<void(Params&)> setup;
    double option_minutes;
    bool advised;
  };
  const Case cases[] = {
      {"long", 12.0, 1, [](Params&) {}, 6.0, true},
      {"8 min, one mission", 8.0, 1, [](Params&) {}, 6.0, false},
      {"8 min, two missions", 8.0, 2, [](Params&) {}, 6.0, true},
      {"not 10% faster", 12.0, 1, [](Params&) {}, 10.8, false},
      {"stop & shoot gets no shutter advice", 12.0, 1, [](Params& p) { p.capture_mode = "stop"; }, 6.0, false},
      {"interval limits", 12.0, 1, [](Params& p) { p.min_photo_interval = 30; }, 6.0, false},
      {"acknowledged", 12.0, 1, [](Params& p) { p.cap_ack = "distance/100/100"; }, 6.0, false},
      // iso 0: the computed ISO (overcast, 1/500 s: 195) is the cap and in the signature.
      {"auto ISO signature", 12.0, 1,
       [](Params& p) {
         p.scene_light = "overcast";
         p.shutter_denom = 500;
         // The needed ISO is 0.390625 * 500 = 195.3. The signature takes it as 195 without
         // rounding it up to a ladder step.
         p.cap_ack = "distance/500/195";
       },
       6.0, false},
  };
  for (const Case& c : cases) {
    Params params = slow_shutter();
    c.setup(params);
    const auto run = run_advice(finished_plan("grid", c.total, 1.0, c.missions), params,
                                [&](const Params& p) -> std::optional<double> {
                                  if (p.capture_mode == "stop") return 100.0;
                                  return c.option_minutes;
                                });
    std::size_t long_flight = 0;
    // Counts by opening words, because the stop and shoot row can receive the advice to switch to
    // continuous capture, which also carries a pick marker.
    for (const std::string& w : advice_of(run.plan)) long_flight += w.starts_with("Long flight (");
    EXPECT_EQ(long_flight, c.advised ? 1u : 0u) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Trial timing

std::vector<VariantTime> time_with(const std::shared_ptr<Trials>& trials, const Params& params,
                                   std::span<const CaptureVariant> variants,
                                   std::optional<double> own_minutes) {
  MissionGeometry geometry;
  geometry.poi = LatLon{47, 8};
  return time_capture_variants(trial_steps(trials), params, true, geometry, TakeoffPoint{true, 47, 8},
                               variants, own_minutes);
}

// Five variants lead to four plans, because the third repeats the first and shares its time. The
// last differs from it in ISO alone and still counts as distinct. Results are matched by position,
// not by completion order.
TEST(CaptureTrials, EachDistinctVariantIsPlannedOnceAndTimesKeepTheirOrder) {
  auto trials = std::make_shared<Trials>();
  trials->minutes = [](const Params& p) -> std::optional<double> {
    if (p.speed == 3.0) return std::nullopt;  // this trial fails
    return p.speed * 2.0;
  };
  const std::vector<CaptureVariant> variants = {
      {"distance", 5.0, 1000, 100}, {"stop", 0.0, 1000, 100}, {"distance", 5.0, 1000, 100},
      {"distance", 3.0, 1000, 100}, {"distance", 5.0, 1000, 200},
  };
  // The 99.0 must not appear in any result, since no variant equals the request's own settings.
  const auto times = time_with(trials, sunny(), variants, 99.0);
  ASSERT_EQ(times.size(), variants.size());
  // -1.0 marks the failed trial. The stop variant's 0.0 is a real time, so success has to be read
  // from the timed flag and not from the minutes being above zero.
  const double expected[] = {10.0, 0.0, 10.0, -1.0, 10.0};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_EQ(times[i].timed, expected[i] >= 0.0) << i;
    if (expected[i] >= 0.0) {
      EXPECT_EQ(times[i].minutes, expected[i]) << i;
    }
  }
  EXPECT_EQ(trials->calls.size(), 4u);
  EXPECT_TRUE(time_with(trials, sunny(), {}, std::nullopt).empty());
}

// The answer's time may stand in for a trial if the trial would be flown under the same
// conditions. That fails when a setting differs, when the answer resumed, or when it used fixes
// that trials leave out. The two times, 42 for the answer and 7 for a trial, show which path was
// taken.
TEST(CaptureTrials, TheAnswersOwnSettingsAreNotPlannedAgain) {
  Params params = sunny();
  params.capture_mode = "distance";
  params.speed = 15.0;
  params.shutter_denom = 2000;
  params.iso = 100;
  const std::vector<CaptureVariant> own = {{"distance", 15.0, 2000, 100}};
  struct Case {
    const char* what;
    std::function<void(Params&)> setup;
    std::optional<double> own_minutes;
    bool planned;
  };
  const Case cases[] = {
      {"the answer's own settings", [](Params&) {}, 42.0, false},
      {"answer time unknown", [](Params&) {}, std::nullopt, true},
      // A trial flies the wind fix as the answer did, and no other fix.
      {"the answer had the wind fix armed", [](Params& p) { p.autofix = "wind"; }, 42.0, false},
      {"the answer had other fixes armed", [](Params& p) { p.autofix = "wind,height"; }, 42.0, true},
      {"the answer resumed", [](Params& p) { p.resume_on = true; }, 42.0, true},
      {"another speed", [](Params& p) { p.speed = 14.9; }, 42.0, true},
  };
  for (const Case& c : cases) {
    auto trials = std::make_shared<Trials>();
    trials->minutes = [](const Params&) -> std::optional<double> { return 7.0; };
    Params p = params;
    c.setup(p);
    const auto times = time_with(trials, p, own, c.own_minutes);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_TRUE(times[0].timed) << c.what;
    EXPECT_EQ(times[0].minutes, c.planned ? 7.0 : 42.0) << c.what;
    EXPECT_EQ(trials->calls.size(), c.planned ? 1u : 0u) << c.what;
  }
}

// Variants planned one after the other would leave the first trial waiting for partners that have
// not started. It then gives up after 30 s and reports failure, so the test fails instead of
// hanging.
TEST(CaptureTrials, VariantsArePlannedAtTheSameTime) {
  // Each trial waits (bounded) until all three are inside the planner.
  struct Meeting {
    std::mutex lock;
    std::condition_variable arrived;
    int inside = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  auto trials = std::make_shared<Trials>();
  trials->minutes = [meeting](const Params& p) -> std::optional<double> {
    std::unique_lock<std::mutex> held(meeting->lock);
    ++meeting->inside;
    meeting->arrived.notify_all();
    // Waiting releases the lock, which lets the other trials enter and raise the counter. The
    // condition is tested again on each wake-up, so it does not matter which trial arrives last.
    const bool all = meeting->arrived.wait_for(held, std::chrono::seconds(30),
                                               [&] { return meeting->inside >= 3; });
    // Returning the speed as the time ties each result to its own variant, so mixed-up results
    // would be noticed.
    return all ? std::optional<double>(p.speed) : std::nullopt;
  };
  const std::vector<CaptureVariant> variants = {
      {"distance", 4.0, 1000, 100}, {"distance", 5.0, 1000, 100}, {"distance", 6.0, 1000, 100}};
  const auto times = time_with(trials, sunny(), variants, std::nullopt);
  ASSERT_EQ(times.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(times[i].timed) << i;
    EXPECT_EQ(times[i].minutes, variants[i].speed) << i;
  }
}

}  // namespace

namespace {

// Through the plan entry with the real planners: the advice comes before the
// assumed launch-site note, and the pick option "k" silences it.
TEST(CaptureAdvice, PlanEntryAdvisesAndTheAcknowledgementSilences) {
  // CAPACK is a placeholder inside the params object. It is replaced by nothing, or by a further
  // entry that brings its own leading comma, so both texts remain valid JSON. There is no takeoff
  // point, which is what brings up the launch-site note.
  const std::string request =
      R"({"params": {"mission_type": "grid", "altitude": 60, "capture_mode": "stop"CAPACK},)"
      R"( "polygon": [[47.3775, 8.5410], [47.3775, 8.5440], [47.3790, 8.5440], [47.3790, 8.5410]]})";
  auto with = [&](const std::string& ack) {
    std::string text = request;
    text.replace(text.find("CAPACK"), 6, ack);
    return *parse_json(text);
  };
  const auto plan = plan_from_request(with(""), false);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_GE(plan->warnings.size(), 2u);
  EXPECT_EQ(plan->warnings.back(), kAssumedLaunchSiteNote);
  const std::string& advice = plan->warnings[plan->warnings.size() - 2];
  ASSERT_TRUE(advice.starts_with("Continuous capture would take ")) << advice;
  const auto marker = find_action_marker(advice);
  ASSERT_TRUE(marker && marker->kind == "pick");
  const std::size_t k = marker->payload.find(";k=cap_ack:");
  ASSERT_NE(k, std::string::npos);
  // 11 is the length of ";k=cap_ack:". The acknowledgement is the last option in the payload, so
  // the rest of the text is the signature.
  const std::string signature = marker->payload.substr(k + 11);

  const auto silenced = plan_from_request(with(R"(, "cap_ack": ")" + signature + "\""), false);
  ASSERT_TRUE(silenced);
  for (const std::string& w : silenced->warnings) EXPECT_FALSE(w.starts_with("Continuous capture")) << w;
  EXPECT_TRUE(silenced->stats.find("fastest")->is_object());
}

// A request flown with the settings the advice found fastest: its continuous
// variant is the answer itself, so it is not planned again and takes the
// answer's time, the same a trial plan gets; nothing is faster then.
TEST(CaptureAdvice, TheFastestSettingsAreNotPlannedTwice) {
  // Ends inside the open params object, so the caller can add entries before closing it. A plain
  // request needs two closing braces, one for params and one for the request.
  const std::string base =
      R"({"takeoff": [47.3774, 8.5409], "polygon": [[47.3775, 8.5410], [47.3775, 8.5440],)"
      R"( [47.3790, 8.5440], [47.3790, 8.5410]], "params": {"mission_type": "grid", "altitude": 60)";
  const auto first = plan_from_request(*parse_json(base + "}}"), false);
  ASSERT_TRUE(first) << first.error();
  const JsonValue* fastest = first->stats.find("fastest");
  ASSERT_TRUE(fastest && fastest->is_object());
  const JsonValue& set = *fastest->find("set");
  ASSERT_EQ(set.find("capture_mode")->text, "distance");
  std::string settings;
  write_json_compact(set, settings);
  // Removing the opening brace leaves the entries with their closing brace, which now ends params.
  // That is why one more brace is enough to finish the request.
  settings.erase(0, 1);  // the object's entries join the request's parameters
  const JsonValue request = *parse_json(base + ", " + settings + "}");

  auto calls = std::make_shared<std::vector<Params>>();
  auto lock = std::make_shared<std::mutex>();
  PlanningSteps steps = default_planning_steps();
  // Counts calls but still hands them to the real planner, so times stay genuine. Recording is
  // locked because trials run at the same time.
  steps.plan = [calls, lock](const Params& p, const MissionGeometry& g, const TakeoffPoint& t) {
    {
      const std::lock_guard<std::mutex> held(*lock);
      calls->push_back(p);
    }
    return plan_by_mission_type(p, g, t);
  };
  const auto again = plan_from_request(steps, request, false);
  ASSERT_TRUE(again) << again.error();
  std::size_t continuous_runs = 0;
  for (const Params& p : *calls) continuous_runs += p.capture_mode == "distance";
  EXPECT_EQ(continuous_runs, 1u);  // the answer only

  const Params params = *params_from_json(request.find("params"));
  const CaptureVariant own{"distance", params.speed, params.shutter_denom, params.iso};
  // Without a time for the answer, the variant is really planned. Its time must equal the answer's
  // exactly, which is what justifies reusing the answer's time in the run above.
  const auto trial = time_capture_variants(default_planning_steps(), params, true,
                                           *read_mission_geometry(request),
                                           TakeoffPoint{true, 47.3774, 8.5409}, {&own, 1}, std::nullopt);
  ASSERT_TRUE(trial[0].timed);
  EXPECT_EQ(stats_has_number(*again, "total_time_min"), trial[0].minutes);
  // Flown at the fastest settings, the entry names them with the plan's own time.
  const JsonValue* again_fastest = again->stats.find("fastest");
  ASSERT_TRUE(again_fastest && again_fastest->is_object());
  std::string again_set;
  write_json_compact(*again_fastest->find("set"), again_set);
  std::string first_set;
  write_json_compact(set, first_set);
  EXPECT_EQ(again_set, first_set);
  EXPECT_EQ(again_fastest->find("time_min")->number, *stats_has_number(*again, "total_time_min"));
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Promises, through the plan entry with the real planners: every setting the
// advice offers and the "fastest" entry, planned again as the page applies
// them, fly in the promised time without a blur warning.

struct Job {
  const char* what;
  const char* geometry;
  const char* params;
};

const Job kJobs[] = {
    {"area map, continuous", R"("polygon": [[47.3775, 8.5410], [47.3775, 8.5450], [47.3800, 8.5450], [47.3800, 8.5410]])",
     R"("mission_type": "grid", "capture_mode": "distance")"},
    {"area map, stop & shoot", R"("polygon": [[47.3775, 8.5410], [47.3775, 8.5450], [47.3800, 8.5450], [47.3800, 8.5410]])",
     R"("mission_type": "grid", "capture_mode": "stop")"},
    {"area map crosshatch, continuous",
     R"("polygon": [[47.3775, 8.5410], [47.3775, 8.5450], [47.3800, 8.5450], [47.3800, 8.5410]])",
     R"("mission_type": "grid", "grid_pattern": "crosshatch", "capture_mode": "distance")"},
    {"orbit, stop & shoot", R"("poi": [47.3790, 8.5430])", R"("mission_type": "orbit", "obj_capture": "stop")"},
    {"orbit, continuous", R"("poi": [47.3790, 8.5430])", R"("mission_type": "orbit", "obj_capture": "fly")"},
    {"facade, stop & shoot", R"("facade": [[47.3780, 8.5410], [47.3780, 8.5425]])",
     R"("mission_type": "facade", "obj_capture": "stop")"},
    {"facade, continuous", R"("facade": [[47.3780, 8.5410], [47.3780, 8.5425]])",
     R"("mission_type": "facade", "obj_capture": "fly")"},
};

// Midday sun, a low sun and dusk.
const double kSunElevations[] = {45.0, 8.0, -2.0};

// Weather and fixes a plan is made in: calm (no wind figure), then wind of
// 0, 7 and 12 m/s across the area's long side with the wind fix off and on.
struct Conditions {
  const char* what;
  // Further params entries, placed after another entry, so text that is not empty must begin with
  // a comma.
  const char* params;
};
const Conditions kCalm{"", ""};
const Conditions kWindy[] = {
    {", wind 0 m/s", R"(, "wind_speed": 0, "wind_dir": 90)"},
    {", wind 0 m/s, fix on", R"(, "wind_speed": 0, "wind_dir": 90, "autofix": "wind")"},
    {", wind 7 m/s", R"(, "wind_speed": 7, "wind_dir": 90)"},
    {", wind 7 m/s, fix on", R"(, "wind_speed": 7, "wind_dir": 90, "autofix": "wind")"},
    {", wind 12 m/s", R"(, "wind_speed": 12, "wind_dir": 90)"},
    {", wind 12 m/s, fix on", R"(, "wind_speed": 12, "wind_dir": 90, "autofix": "wind")"},
};

// The kinds of the warnings the page shows as critical (its own rule), their
// figures left out.
std::set<std::string> critical_kinds(const Plan& plan) {
  static const char* const kParts[] = {
      "1 m/s minimum", "exceed", "capped", "clamped", "limited to", "not safely flyable", "below the minimum-height",
      "lowest ring below", "lowest row below", "too low", "faster than", "would leave", "would reach", "would need",
      "no poi is placed", "not enough", "cannot", "can't"};
  std::set<std::string> kinds;
  for (const std::string& w : plan.warnings) {
    std::string lower = to_lower_ascii(w);
    bool critical = std::regex_search(lower, std::regex("only \\d+ m from"));
    for (const char* part : kParts) critical = critical || lower.find(part) != std::string::npos;
    // The pattern also swallows full stops and commas in the prose. This does no harm as long as
    // both plans pass through this same function before they are compared.
    if (critical) kinds.insert(std::regex_replace(w, std::regex("[0-9.,]+"), "#"));
  }
  return kinds;
}

// Warnings that state a blur figure or limit, or a speed too low to fly
// without blur ("(blur ≤ 0.5 px)" of the advice itself is a promise).
bool warns_of_blur(const std::string& text) {
  for (const char* sign : {"motion-blur limit", "px blur", "would crawl", "below DJI Fly's 1 m/s minimum"})
    if (text.find(sign) != std::string::npos) return true;
  const std::size_t figure = text.find("(blur ");
  // Looks at the character after the six of "(blur ". A digit means a measured figure, while the
  // advice has a less-or-equal sign there and so does not count. The cast is needed because the
  // bytes of that sign can be negative as char, which isdigit does not accept.
  return figure != std::string::npos && figure + 6 < text.size() && std::isdigit(static_cast<unsigned char>(text[figure + 6]));
}

// Assembles the request around the job. The extra settings come last and, like the conditions,
// must bring their own leading comma. A text that does not parse is returned as an error
// containing that text, which helps to find a wrong fragment.
std::expected<Plan, std::string> plan_job(const Job& job, double sun, const std::string& settings,
                                          const Conditions& conditions = kCalm) {
  std::string text = R"({"takeoff": [47.3770, 8.5405], )";
  text += job.geometry;
  text += R"(, "params": {)";
  text += job.params;
  text += R"(, "sun_elev": )";
  append_fixed(text, sun, 1);
  text += conditions.params;
  text += settings;
  text += "}}";
  const auto request = parse_json(text);
  if (!request) return std::unexpected("bad request: " + text);
  return plan_from_request(*request, false);
}

// A pick option's fields "key:value|key:value" as request entries, numbers as
// numbers, as the page sets them.
std::string settings_of_pick(std::string_view fields) {
  std::string out;
  std::size_t start = 0;
  while (start <= fields.size()) {
    std::size_t end = fields.find('|', start);
    if (end == std::string_view::npos) end = fields.size();
    const std::string_view field = fields.substr(start, end - start);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      const std::string key(field.substr(0, colon));
      const std::string value(field.substr(colon + 1));
      // Parsing the value decides the quoting: text that reads as a JSON number is inserted
      // unchanged, so 2000.0 stays 2000.0, and anything else is put in quotes.
      const auto number = parse_json(value);
      out += ", \"" + key + "\": ";
      out += number && number->is_number() ? value : "\"" + value + "\"";
    }
    start = end + 1;
  }
  return out;
}

// Reads the number that directly follows the first occurrence of a phrase; strtod stops at the
// unit after it. A missing phrase gives -1, which the caller's check for a positive time turns
// into a test failure.
double promised_minutes(const std::string& text, std::string_view after) {
  const std::size_t at = text.find(after);
  if (at == std::string::npos) return -1.0;
  return std::strtod(text.c_str() + at + after.size(), nullptr);
}

struct Offer {
  std::string option;    // "c=..." without the letter's "="
  std::string settings;  // request entries
  double minutes = -1.0;
  double speed = 0.0;
  bool continuous = false;
};

// The offers of the capture advice in a plan's warnings, with their promised times.
std::vector<Offer> capture_offers(const Plan& plan) {
  std::vector<Offer> offers;
  for (const std::string& w : plan.warnings) {
    const bool switch_offer = w.starts_with("Continuous capture") && w.find(" would take ") != std::string::npos;
    if (!switch_offer && !w.starts_with("Long flight (")) continue;
    const auto marker = find_action_marker(w);
    if (!marker || marker->kind != "pick") continue;
    std::string_view options(marker->payload);
    options.remove_prefix(std::string_view("cap:").size());
    std::size_t start = 0;
    while (start < options.size()) {
      std::size_t end = options.find(';', start);
      if (end == std::string_view::npos) end = options.size();
      const std::string_view option = options.substr(start, end - start);
      start = end + 1;
      // The letter k carries the acknowledgement, which changes no flight setting and so promises
      // nothing.
      if (option.size() < 2 || option[0] == 'k') continue;
      Offer offer;
      offer.option = std::string(option);
      offer.settings = settings_of_pick(option.substr(2));
      // The switch advice has its time after "would take". The long flight advice can hold two
      // times behind the same arrow, so the text is first cut at the option's own wording;
      // otherwise the higher ISO option would be given the time of the faster shutter.
      offer.minutes = option[0] == 'c'   ? promised_minutes(w, " would take ")
                      : option[0] == 'f' ? promised_minutes(w.substr(w.find("faster shutter")), "\xE2\x86\x92 ")
                                         : promised_minutes(w.substr(w.find("higher ISO")), "\xE2\x86\x92 ");
      // The settings start with a comma. Dropping it and adding braces gives an object from which
      // speed and capture mode can be read.
      const auto fields = parse_json("{" + offer.settings.substr(1) + "}");
      if (fields) {
        const JsonValue* speed = fields->find("speed");
        offer.speed = speed && speed->is_number() ? speed->number : 0.0;
        const JsonValue* mode = fields->find("capture_mode");
        const JsonValue* object_mode = fields->find("obj_capture");
        offer.continuous = (mode && mode->text != "stop") || (object_mode && object_mode->text == "fly");
      }
      offers.push_back(std::move(offer));
    }
  }
  return offers;
}

// Planned again with the offered settings, the plan flies in the promised
// time (within 5 %), without a blur warning and without a critical warning
// the plan did not have.
void expect_kept(const Job& job, double sun, const Conditions& conditions, const Plan& before,
                 const std::string& settings, double promised, const std::string& what) {
  const auto again = plan_job(job, sun, settings, conditions);
  ASSERT_TRUE(again) << what << ": " << again.error();
  const auto minutes = stats_has_number(*again, "total_time_min");
  ASSERT_TRUE(minutes) << what;
  EXPECT_NEAR(*minutes, promised, 0.05 * promised) << what << settings;
  for (const std::string& w : again->warnings) EXPECT_FALSE(warns_of_blur(w)) << what << settings << "\n" << w;
  const std::set<std::string> had = critical_kinds(before);
  for (const std::string& kind : critical_kinds(*again)) EXPECT_TRUE(had.contains(kind)) << what << settings << "\n" << kind;
}

// A failed ASSERT leaves this function but not the calling loop, so the remaining combinations are
// still tried. The text in what identifies the failing one.
void expect_promises_kept(const Job& job, double sun, const Conditions& conditions) {
  std::string what = std::string(job.what) + ", sun ";
  append_fixed(what, sun, 0);
  what += conditions.what;
  const auto plan = plan_job(job, sun, "", conditions);
  ASSERT_TRUE(plan) << what << ": " << plan.error();
  const double total = *stats_has_number(*plan, "total_time_min");

  for (const Offer& offer : capture_offers(*plan)) {
    const std::string offered = what + ", offer " + offer.option;
    ASSERT_GT(offer.minutes, 0.0) << offered;
    // An offer must beat the plan it is made for; an equal time would be no gain.
    EXPECT_LT(offer.minutes, total) << offered;
    if (offer.continuous) {
      // Slower continuous capture cannot be flown as waypoint legs, so offering it would be a
      // promise that planning again could not keep.
      EXPECT_GE(offer.speed, 1.0) << offered;
    }
    expect_kept(job, sun, conditions, *plan, offer.settings, offer.minutes, offered);
  }

  const JsonValue* fastest = plan->stats.find("fastest");
  ASSERT_NE(fastest, nullptr) << what;
  // Null means that no variant beats the plan, so there is nothing left to verify.
  if (fastest->is_null()) return;
  const double minutes = fastest->find("time_min")->number;
  EXPECT_LT(minutes, total) << what;
  const double speed = fastest->find("speed")->number;
  if (!fastest->find("stop")->flag) {
    EXPECT_GE(speed, 1.0) << what;
  }
  std::string settings;
  write_json_compact(*fastest->find("set"), settings);
  // Strips both braces and puts a comma in front, which brings the settings into the same form as
  // those from a pick option.
  settings = ", " + settings.substr(1, settings.size() - 2);
  expect_kept(job, sun, conditions, *plan, settings, minutes, what + ", fastest");
}

// Seven jobs under three sun heights give 21 combinations, so both bright light and light too weak
// for fast shutters are covered.
TEST(CaptureAdvice, EveryOfferAndTheFastestEntryKeepTheirPromise) {
  for (const Job& job : kJobs)
    for (const double sun : kSunElevations) expect_promises_kept(job, sun, kCalm);
}

// Seven jobs under six wind conditions, at the high sun alone. Wind changes ground speed and
// flight time, so a trial that treated it or the wind fix differently from the final plan would
// miss the promised time.
TEST(CaptureAdvice, PromisesHoldInWindWithTheWindFixOffAndOn) {
  for (const Job& job : kJobs)
    for (const Conditions& conditions : kWindy) expect_promises_kept(job, 45.0, conditions);
}

}  // namespace
