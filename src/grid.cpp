#include "grid.h"

#include <charconv>
#include <cmath>

#include "util.h"

namespace {

// Overlaps work between 0 and 95 %, so neighbouring photos always keep a gap.
double clamp_overlap(double overlap) { return clamp_or_nan(overlap, 0.0, 95.0); }

std::string whole_number_text(std::int64_t n) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, result.ptr);
}

// Below these requested overlaps stitching often fails; the advice names
// rounder, slightly higher figures on purpose.
constexpr double kAdviceFrontOverlap = 70.0;
constexpr double kAdviceSideOverlap = 60.0;

}  // namespace

GridFootprint compute_grid_footprint(const Params& params, const CameraSpec& camera,
                                     std::vector<std::string>& warnings) {
  const double sensor_w = camera.sensor_w;
  const double sensor_h = camera.sensor_h;
  const double focal = camera.focal;
  const double image_w = camera.img_w;

  double altitude = params.altitude;
  if (altitude > params.max_agl) {
    warnings.push_back("Altitude " + format_fixed(altitude, 1) + " m exceeds max " +
                       format_fixed(params.max_agl, 0) + " m above home - capped.");
    altitude = params.max_agl;
  }

  double front = params.front_overlap;
  double side = params.side_overlap;

  const double target = params.target_gsd;
  if (target > 0.0) {
    const double gsd_cm = altitude * sensor_w / (focal * image_w) * 100.0;
    const std::string target_text = format_significant(target, 6);
    if (target > 1.001 * gsd_cm) {
      // Keep the height and thin the photos out to the density of a flight
      // at the target resolution.
      const double ratio = target / gsd_cm;
      front = larger_or_nan(10.0, 100.0 - ratio * (100.0 - clamp_overlap(params.front_overlap)));
      side = larger_or_nan(10.0, 100.0 - ratio * (100.0 - clamp_overlap(params.side_overlap)));
      const double requested_min = smaller_or_nan(params.front_overlap, params.side_overlap);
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
      const std::int64_t pick_height =
          saturate_to_int64(larger_or_nan(5.0, std::floor(needed_height)));
      std::string message = "Target " + target_text + " cm/px is finer than " +
                            format_fixed(gsd_cm, 2) + " cm/px at " + format_fixed(altitude, 0) +
                            " m - the height is kept. Fly " + format_fixed(needed_height, 0) +
                            " m above home for it. ";
      message += kMarkerOpen;
      message += "pick:cap:a=altitude:" + whole_number_text(pick_height) + "|target_gsd:0";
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

  if (!(target > 0.0) && (params.front_overlap < kAdviceFrontOverlap ||
                          params.side_overlap < kAdviceSideOverlap)) {
    warnings.push_back("Overlap below ~75/65 % often stitches poorly (vegetation, water, uniform roofs).");
  }

  GridFootprint footprint;
  footprint.camera = &camera;
  footprint.altitude = altitude;
  footprint.gsd = altitude * sensor_w / (focal * image_w);
  footprint.footprint_across = long_side_along ? ground_h : ground_w;
  footprint.footprint_along = long_side_along ? ground_w : ground_h;
  footprint.line_spacing = (1.0 - clamp_overlap(side) / 100.0) * footprint.footprint_across;
  footprint.photo_spacing = (1.0 - clamp_overlap(front) / 100.0) * footprint.footprint_along;
  return footprint;
}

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

std::string_view normalize_grid_pattern(std::string_view pattern) {
  for (std::string_view known : {"single", "crosshatch", "oblique4", "oblique5"})
    if (pattern == known) return known;
  return "single";
}

bool is_oblique_pattern(std::string_view normalized) {
  return normalized.size() > 6 && normalized.starts_with("oblique");
}
