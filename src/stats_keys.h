// Keys of a plan's statistics object. The object is a contract between the
// planners that write it, plan assembly, the pipeline's fixes and timing, and
// the plan answer and reports that read it; every module spells a key through
// these constants. Only names live here: no values, no logic.
#pragma once

#include <string_view>

namespace stats_key {

// Totals of plan assembly, in the order they are written.
inline constexpr std::string_view photos = "photos";
inline constexpr std::string_view missions = "missions";
inline constexpr std::string_view waypoints = "waypoints";
inline constexpr std::string_view total_time_min = "total_time_min";
inline constexpr std::string_view distance_km = "distance_km";
inline constexpr std::string_view speed_ms = "speed_ms";
inline constexpr std::string_view storage_gb_jpeg = "storage_gb_jpeg";
inline constexpr std::string_view storage_gb_dng = "storage_gb_dng";

// Height-limit check and terrain following.
inline constexpr std::string_view max_home_h = "max_home_h";
inline constexpr std::string_view height_range = "height_range";
inline constexpr std::string_view home_asl = "home_asl";
inline constexpr std::string_view asl_range = "asl_range";
inline constexpr std::string_view agl_range = "agl_range";

// Written by the planners, read by assembly, advice, fixes and reports.
inline constexpr std::string_view capture = "capture";  // "continuous" or "stop"
inline constexpr std::string_view gsd_cm = "gsd_cm";
inline constexpr std::string_view surface_gsd_cm = "surface_gsd_cm";
inline constexpr std::string_view surface_dist_m = "surface_dist_m";
inline constexpr std::string_view altitude_m = "altitude_m";
inline constexpr std::string_view wind_factor = "wind_factor";
inline constexpr std::string_view wind_bad = "wind_bad";

// Area grid.
inline constexpr std::string_view area_ha = "area_ha";
inline constexpr std::string_view footprint_m = "footprint_m";
inline constexpr std::string_view line_spacing_m = "line_spacing_m";
inline constexpr std::string_view photo_spacing_m = "photo_spacing_m";
inline constexpr std::string_view course_deg = "course_deg";
inline constexpr std::string_view max_speed_blur_ms = "max_speed_blur_ms";
inline constexpr std::string_view lines = "lines";
inline constexpr std::string_view pattern = "pattern";
inline constexpr std::string_view zones = "zones";
inline constexpr std::string_view side_photos = "side_photos";
inline constexpr std::string_view side_every = "side_every";
inline constexpr std::string_view side_gsd_cm = "side_gsd_cm";
inline constexpr std::string_view side_pitch = "side_pitch";
inline constexpr std::string_view side_reach_m = "side_reach_m";
inline constexpr std::string_view photo_interval_s = "photo_interval_s";
inline constexpr std::string_view shutter_for_speed = "shutter_for_speed";

// Photo coverage of an area grid.
inline constexpr std::string_view cov_min = "cov_min";
inline constexpr std::string_view cov_mean = "cov_mean";
inline constexpr std::string_view cov_ge5 = "cov_ge5";
inline constexpr std::string_view cov_ge9 = "cov_ge9";

// Orbit, facade, panorama and hi-res footprint.
inline constexpr std::string_view radius_m = "radius_m";
inline constexpr std::string_view rings = "rings";
inline constexpr std::string_view photos_per_ring = "photos_per_ring";
inline constexpr std::string_view ring_detail = "ring_detail";
inline constexpr std::string_view angle_step = "angle_step";
inline constexpr std::string_view cap = "cap";
inline constexpr std::string_view wall_length_m = "wall_length_m";
inline constexpr std::string_view rows = "rows";
inline constexpr std::string_view photos_per_row = "photos_per_row";
inline constexpr std::string_view row_detail = "row_detail";
inline constexpr std::string_view stops = "stops";
inline constexpr std::string_view photos_per_stop = "photos_per_stop";
inline constexpr std::string_view pano_len_m = "pano_len_m";
inline constexpr std::string_view stop_spacing_m = "stop_spacing_m";
inline constexpr std::string_view row_step_deg = "row_step_deg";
inline constexpr std::string_view pano_mp = "pano_mp";
inline constexpr std::string_view pano_px = "pano_px";
inline constexpr std::string_view hfov = "hfov";
inline constexpr std::string_view reach = "reach";
inline constexpr std::string_view spot_m = "spot_m";
inline constexpr std::string_view top_deg = "top_deg";

// Video shot.
inline constexpr std::string_view type_video = "type_video";
inline constexpr std::string_view duration_s = "duration_s";
inline constexpr std::string_view length_m = "length_m";
inline constexpr std::string_view keyframes = "keyframes";
inline constexpr std::string_view max_speed = "max_speed";
inline constexpr std::string_view avg_speed = "avg_speed";
inline constexpr std::string_view yaw_total = "yaw_total";
inline constexpr std::string_view yaw_peak = "yaw_peak";
inline constexpr std::string_view pitch_min = "pitch_min";
inline constexpr std::string_view pitch_max = "pitch_max";
inline constexpr std::string_view video_gb = "video_gb";

// Chain plan.
inline constexpr std::string_view type_chain = "type_chain";
inline constexpr std::string_view chain_n = "chain_n";
inline constexpr std::string_view gsd_range = "gsd_range";
inline constexpr std::string_view chain = "chain";

// Capture advice of the pipeline.
inline constexpr std::string_view fastest = "fastest";

}  // namespace stats_key

// Values of stats_key::capture.
inline constexpr std::string_view kCaptureContinuous = "continuous";
inline constexpr std::string_view kCaptureStop = "stop";
