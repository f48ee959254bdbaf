// Reports on a finished plan: photo coverage (coverage.cpp), processing
// options for the photogrammetry tool and the export bundle with its overview
// KML (export.cpp), the plan answer the web page draws (plan_answer.cpp) and
// the plain-text summaries (summary.cpp).
// Pure functions: no I/O, nothing kept between calls, and all on the caller's
// thread but the export bundle, which packs its entries on a few threads of its
// own that only read the plan. Only the coverage step changes a plan (its stats
// and one warning).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cam.h"
#include "json.h"
#include "out.h"
#include "plan.h"

// ---------------------------------------------------------------------------
// Photo coverage of an area map

// The count grid over the outline: row 0 north, column 0 west, row by row.
struct CoverageGrid {
  LatLon south_west;
  LatLon north_east;
  std::int64_t nx = 0;
  std::int64_t ny = 0;
  std::vector<std::uint32_t> counts;
};

// Counts how many photo footprints see each cell, writes cov_min, cov_mean,
// cov_ge5 and cov_ge9 into the plan's stats and warns when too little of the
// area is seen by five images. A second run replaces that warning instead of
// adding another. An empty outline gives no grid (nx = ny = 0).
CoverageGrid count_coverage(Plan& plan);

// count_coverage as the heat-map object {"bounds", "nx", "ny", "counts"}.
JsonValue compute_coverage(Plan& plan);

// An area map with the camera straight down (pitch -80 or lower, NaN included;
// no oblique pattern): coverage counts and processing options assume nadir photos.
bool is_nadir_area_map(const Plan& plan);

// ---------------------------------------------------------------------------
// Processing options

// {"fast", "balanced", "high"}, each an object of photogrammetry task options.
JsonValue build_processing_options(const Plan& plan);

// ---------------------------------------------------------------------------
// Plan answer

// [{"id", "label", "rev", "lines", "photos"}, ...].
JsonValue build_groups_json(std::span<const LineGroup> groups);

// The photo's four ground corners (far-left, far-right, near-right, near-left)
// as [lat, lon] pairs rounded to 7 decimals.
JsonValue build_footprint_polygon(double x, double y, double heading, double height,
                                  double gimbal_pitch, const LocalOrigin& origin,
                                  const CameraSpec& camera);

// The plan answer as compact JSON text appended to `out`, written straight from
// the plan without building a tree (big grids answer several megabytes on every
// edit). Runs the coverage step first on area maps.
void write_plan_json(Plan& plan, std::string& out);

// The same answer as a JSON value, for callers that work on the tree.
JsonValue plan_to_json(Plan& plan);

// ---------------------------------------------------------------------------
// Lenient readers of plan statistics, shared by the summaries and the bundle

// Numbers read leniently: a number is itself, true is 1, all else 0 (also nullptr).
double number_of(const JsonValue* value);
// The i-th item of a list value, or nullptr.
const JsonValue* item_of(const JsonValue& list, std::size_t i);

// ---------------------------------------------------------------------------
// Summaries (LF between lines, none after the last)

// The standard, chained or video summary, by mission type.
std::string write_mission_summary(const Plan& plan);
std::string write_video_summary(const Plan& plan);

// ---------------------------------------------------------------------------
// Export bundle

// Where the overview's placemark icon comes from (a public KML icon server).
inline constexpr std::string_view kKmlIconAddress =
    "https://maps.google.com/mapfiles/kml/shapes/placemark_circle.png";

// The base name with every '/', '\\', control character and ".." run replaced
// by '_' ("survey" when nothing is left), so it cannot reach outside an entry.
std::string safe_export_base_name(std::string_view base_name);

// "{base}_mission_{NN}{_resume_wpNN}.kmz" of the mission at 0-based `index`.
std::string mission_kmz_name(std::string_view base_name, const Mission& mission,
                             std::size_t index);

// The overview KML of the whole plan (survey area, POI, facade, takeoff, and
// per mission its flight path and photo positions).
std::string build_overview_kml(const Plan& plan, std::string_view base_name);

// The "balanced" preset as a pretty list of {"name", "value"} objects.
std::string build_processing_options_file(const Plan& plan);

// The export ZIP: one mission KMZ per mission, then "{base}_overview.kml",
// "{base}_summary.txt" and "{base}_webodm_options.json". `now_ms` stamps the
// mission files. Fails only with the message of the first mission file or the
// archive that cannot be written. The bytes are the same on any number of threads.
std::expected<std::string, std::string> build_export_bundle(const Plan& plan, std::string_view base_name,
                                                            const MissionTemplate& mission_template,
                                                            std::int64_t now_ms);
