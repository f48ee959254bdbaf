/*
 * Turns the flight settings and a camera's figures into the ground numbers of a photo grid, then
 * into the speed it can be flown at. The footprint step settles height and overlap first, and line
 * and photo spacing follow from them; the speed step reads that footprint's resolution, photo
 * spacing and camera, so it has to run second. Both steps append advice to the caller's warning
 * list and leave the settings themselves unchanged, so adjusted values are found only in the
 * returned structs. The pattern helpers work on names alone and need neither step.
 */
#include "grid.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util.h"

namespace {

// Below these requested overlaps stitching often fails; the advice text
// names the same figures.
constexpr double kAdviceFrontOverlap = 75.0;
constexpr double kAdviceSideOverlap = 65.0;

}  // namespace

GridFootprint compute_grid_footprint(const Params& params, const CameraSpec& camera,
                                     std::vector<std::string>& warnings) {
  const double sensor_w = camera.sensor_w;
  const double sensor_h = camera.sensor_h;
  const double focal = camera.focal;
  const double image_w = camera.img_w;

  // The capped height lives in this copy, and everything below must use it rather than
  // params.altitude, or resolution and spacing would belong to a height that is not flown.
  double altitude = params.altitude;
  if (altitude > params.max_agl) {
    warnings.push_back("Altitude " + format_fixed(altitude, 1) + " m exceeds max " +
                       format_figure(params.max_agl) + " m above home - capped.");
    altitude = params.max_agl;
  }

  double front = params.front_overlap;
  double side = params.side_overlap;

  const double target = params.target_gsd;
  if (target > 0.0) {
    const double gsd_cm = altitude * sensor_w / (focal * image_w) * 100.0;
    const std::string target_text = format_significant(target, 6);
    // Targets within 0.1 % of the real resolution fall between the two branches, so rounding noise
    // causes neither a warning nor a change of overlap.
    if (target > 1.001 * gsd_cm) {
      // Keep the height and thin the photos out to the density of a flight
      // at the target resolution.
      const double ratio = target / gsd_cm;
      // Scaling the uncovered share scales the spacing by the same ratio: at ratio 1.5 an overlap
      // of 80 % leaves 1.5 * 20 = 30 % uncovered and becomes 70 %. Overlap does not go below 10 %.
      front = larger_or_nan(10.0, 100.0 - ratio * (100.0 - clamp_overlap(params.front_overlap)));
      side = larger_or_nan(10.0, 100.0 - ratio * (100.0 - clamp_overlap(params.side_overlap)));
      const double requested_min = smaller_or_nan(params.front_overlap, params.side_overlap);
      // The second condition separates landing on 10 % from being held there. With 70 % requested,
      // ratio 3 gives exactly 90 % uncovered and the target is met; ratio 3.5 would need 105 %, so
      // the floor cut it short.
      const bool at_floor =
          smaller_or_nan(front, side) <= 10.0 && (100.0 - requested_min) * ratio > 90.000001;
      std::string message = "Target " + target_text + " cm/px at " + format_fixed(altitude, 0) +
                            " m: the height stays (real resolution " + format_fixed(gsd_cm, 2) +
                            " cm/px); overlap lowered to " + format_fixed(front, 0) + " / " +
                            format_fixed(side, 0) + " % (from " +
                            format_fixed(params.front_overlap, 0) + " / " +
                            format_fixed(params.side_overlap, 0) + " %) - the photo density of a " +
                            target_text + " cm/px flight, fewer photos and less time.";
      if (at_floor) message += " 10 % is the floor - the target is not fully reached.";
      warnings.push_back(std::move(message));
    } else if (target < 0.999 * gsd_cm) {
      const double needed_height = target / 100.0 * focal * image_w / sensor_w;
      // Rounded down because a lower height resolves finer: 57.8 m needed becomes a pick of 57 m,
      // which still meets the target. Below 5 m the pick stays at 5.
      const std::int64_t pick_height =
          saturate_to_int64(larger_or_nan(5.0, std::floor(needed_height)));
      std::string message = "Target " + target_text + " cm/px is finer than " +
                            format_fixed(gsd_cm, 2) + " cm/px at " + format_fixed(altitude, 0) +
                            " m - the height is kept. Fly " + format_fixed(needed_height, 0) +
                            " m above home for it. ";
      message += kMarkerOpen;
      // The pick also sets target_gsd to 0, which keeps this whole target block from running again
      // at the new height.
      message += "pick:cap:a=altitude:" + int_text(pick_height) + "|target_gsd:0";
      message += kMarkerClose;
      warnings.push_back(std::move(message));
    }
  }

  if (params.min_height > altitude) {
    warnings.push_back("Altitude " + format_fixed(altitude, 1) +
                       " m is below the minimum-height warning (" +
                       format_fixed(params.min_height, 0) + " m).");
  }

  const double ground_w = altitude * sensor_w / focal;
  const double ground_h = altitude * sensor_h / focal;
  const bool long_side_along = params.image_orientation == "along";

  // Tests the requested overlaps, not the thinned ones, and only without a target. The negated
  // form lets a NaN target count as none.
  if (!(target > 0.0) && (params.front_overlap < kAdviceFrontOverlap ||
                          params.side_overlap < kAdviceSideOverlap)) {
    warnings.push_back("Overlap below ~75/65 % often stitches poorly (vegetation, water, uniform roofs).");
  }

  GridFootprint footprint;
  // Only the address is kept, so the camera must outlive the footprint.
  footprint.camera = &camera;
  footprint.altitude = altitude;
  // Metres per pixel here, unlike gsd_cm above; the blur limit relies on that.
  footprint.gsd = altitude * sensor_w / (focal * image_w);
  footprint.footprint_across = long_side_along ? ground_h : ground_w;
  footprint.footprint_along = long_side_along ? ground_w : ground_h;
  footprint.line_spacing = (1.0 - clamp_overlap(side) / 100.0) * footprint.footprint_across;
  footprint.photo_spacing = (1.0 - clamp_overlap(front) / 100.0) * footprint.footprint_along;
  return footprint;
}

// An unknown name gets the same single pass as "single", matching normalize_grid_pattern.
std::vector<GridPass> grid_pattern_passes(std::string_view pattern) {
  if (pattern == "crosshatch") return {{0, 0, std::nullopt}, {90, 0, std::nullopt}};
  if (pattern == "oblique4")
    return {{0, 0, std::nullopt}, {0, 180, std::nullopt}, {90, 0, std::nullopt},
            {90, 180, std::nullopt}};
  if (pattern == "oblique5")
    return {{0, 0, -90.0},         {0, 0, std::nullopt},  {0, 180, std::nullopt},
            {90, 0, std::nullopt}, {90, 180, std::nullopt}};
  return {{0, 0, std::nullopt}};
}

// The returned view points at a string literal, so it stays valid after the argument is gone.
std::string_view normalize_grid_pattern(std::string_view pattern) {
  for (std::string_view known : {"single", "crosshatch", "oblique4", "oblique5"})
    if (pattern == known) return known;
  return "single";
}

bool is_oblique_pattern(std::string_view normalized) {
  return normalized.size() > 6 && normalized.starts_with("oblique");
}

// ---------------------------------------------------------------------------
// Capture speed

GridSpeedLimits grid_speed_limits(const Params& params, const GridFootprint& footprint) {
  GridSpeedLimits limits;
  limits.exposure_s = exposure_time_s(params.shutter_denom);
  // Distance allowed during one exposure divided by its length: 1 px at 0.02 m/px in 0.001 s
  // allows 20 m/s.
  limits.blur_speed = params.max_blur_px * footprint.gsd / limits.exposure_s;
  const bool raw = params.photo_format == "raw" || params.photo_format == "jpeg_raw";
  // Without a camera the interval counts as 0, leaving the other two minimums to decide.
  const double camera_interval = footprint.camera == nullptr ? 0.0
                                 : raw ? footprint.camera->min_int_raw
                                       : footprint.camera->min_int_jpg;
  limits.needed_interval_s = larger_or_nan(moving_exposure_interval_s(limits.exposure_s),
                                           larger_or_nan(camera_interval, params.min_photo_interval));
  limits.interval_speed = footprint.photo_spacing / planned_photo_interval_s(limits.needed_interval_s);
  return limits;
}

GridCaptureSpeed check_grid_capture_speed(const Params& params, const GridFootprint& footprint,
                                          std::vector<std::string>& warnings) {
  const GridSpeedLimits limits = grid_speed_limits(params, footprint);
  const double v_blur = limits.blur_speed;
  const double v_int = limits.interval_speed;

  // Stop mode skips the blur and interval limits; v_blur is only passed along.
  if (params.capture_mode == "stop") {
    const double wanted = params.speed > 0.0 ? params.speed : params.transit_speed;
    return {larger_or_nan(smaller_or_nan(wanted, params.max_speed), 1.0), v_blur};
  }

  const std::string shutter = format_shutter_time(params.shutter_denom);
  const double safe = smaller_or_nan(params.max_speed, smaller_or_nan(v_int, v_blur));
  // A speed of 0 or less means automatic and starts at the safe value, so the blur and interval
  // checks below stay silent.
  double v = params.speed > 0.0 ? params.speed : safe;

  if (comma_list_contains(params.autofix, "speed") && v > safe + 1e-6) {
    warnings.push_back(add_fixed_marker(
        "FIX active - capture speed " + format_fixed(v, 1) + " \xE2\x86\x92 " +
            format_fixed(safe, 1) + " m/s: sharp at " + shutter + ", camera keeps up (" +
            format_fixed(limits.needed_interval_s, 1) +
            " s min. interval). Drops out by itself when no longer needed.",
        "speed"));
    // Must happen before the checks below, which would otherwise complain about a speed already
    // corrected.
    v = safe;
  }
  // Warns without slowing down, and judges the speed before the interval check may reduce it.
  if (v > v_blur + 1e-6) {
    warnings.push_back(add_fix_marker(format_fixed(v, 1) + " m/s exceeds the motion-blur limit " +
                                          format_fixed(v_blur, 1) + " m/s at " + shutter + ".",
                                      "speed"));
  }
  if (v > v_int + 1e-6) {
    warnings.push_back(format_fixed(v, 1) + " m/s would need a photo every " +
                       format_fixed(footprint.photo_spacing / v, 1) +
                       " s - faster than the camera manages (" +
                       format_fixed(limits.needed_interval_s, 1) +
                       " s min.) - capture speed reduced to " + format_fixed(v_int, 1) +
                       " m/s so no photo is skipped.");
    // With 18 m between photos and a planned interval of 2 s, 12 m/s would need a photo every 1.5
    // s and drops to 9 m/s.
    v = v_int;
  }
  // Has to come before the return, which lifts the speed to at least 1 m/s and would hide the
  // shortfall.
  if (v < 1.0) {
    std::string message = "Continuous capture would need " + format_fixed(v, 1) +
                          " m/s - below DJI Fly's 1 m/s minimum (photos would blur or be "
                          "skipped). Use stop & shoot, a faster shutter, lower overlap or a "
                          "higher altitude. ";
    message += kMarkerOpen;
    message += "pick:cap:c=capture_mode:stop|speed:0";
    message += kMarkerClose;
    warnings.push_back(std::move(message));
  }
  return {larger_or_nan(smaller_or_nan(v, params.max_speed), 1.0), v_blur};
}

