// Zones: detail zones built from OpenStreetMap buildings and woods, the
// photo-coverage gap check, and the small plane geometry both share; the
// server's routes answer them. The only outside call is the one Overpass
// request through curl; nothing is kept between requests and nothing takes a
// lock.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cam.h"
#include "fetch.h"
#include "geometry.h"
#include "json.h"
#include "plan.h"

// ---------------------------------------------------------------------------
// Outline geometry (local plane: x east, y north, metres; rings are closed implicitly)

using ZoneRing = std::vector<GroundPoint>;

// [latitude, longitude] items of a list, in order; malformed items are skipped. Absent or not a
// list gives nothing.
std::vector<LatLon> read_lat_lon_pairs(const JsonValue* value);

// The compensated mean of the corners (not the area centroid); at least one corner.
LocalOrigin outline_origin(std::span<const LatLon> corners);
ZoneRing project_outline(std::span<const LatLon> corners, const LocalOrigin& origin);

// Counter-clockwise hull from the lowest x (then y) without collinear points; fewer than three
// distinct points come back as they are.
ZoneRing convex_hull(std::span<const GroundPoint> points);
// Every vertex moved d metres away from the vertex mean (a vertex on the mean stays).
ZoneRing push_ring_outward(std::span<const GroundPoint> ring, double d);
// [latitude, longitude] lists with 7 decimals.
JsonValue local_to_lat_lon_json(std::span<const GroundPoint> points, const LocalOrigin& origin);

// ---------------------------------------------------------------------------
// Detail zones from OpenStreetMap

// One way of the Overpass answer whose centre lies inside the outline.
struct OsmFeature {
  std::vector<GroundPoint> points;
  GroundPoint centre;
  double height = 0.0;
  bool building = false;
};

// Height in metres from a way's tags: the first word of `height`, else `building:levels` times
// 3; 0 when neither reads as a finite number.
double osm_tag_height(const JsonValue& tags);

// Groups of ways of the same kind whose centres are chained by links under 40 m; each group is
// ascending and groups are ordered by their first way.
std::vector<std::vector<std::size_t>> cluster_osm_features(std::span<const OsmFeature> features);

// The Overpass query for the corners' bounding box (buildings, woods, forests).
std::string overpass_query(std::span<const LatLon> corners);
// QV_OVERPASS_URL when set to valid UTF-8 (even empty), else the public interpreter.
std::string overpass_endpoint();
// The curl POST of the query; plain HTTP only to a loopback interpreter.
CurlCommand overpass_command(std::string_view endpoint, std::string_view query);

// {"zones", "features", "tallest"} from a parsed answer; an answer of another shape has no ways.
JsonValue build_osm_zones(std::span<const LatLon> corners, const JsonValue& answer);

// The zones of the interpreter's answer text; the error is the message the route answers when
// the text is not JSON.
std::expected<JsonValue, std::string> read_osm_answer(std::span<const LatLon> corners,
                                                      std::string_view answer);

// What the zone route answers when the interpreter cannot be asked.
inline constexpr std::string_view kOsmUnavailable = "Could not load OpenStreetMap data - try again in a minute.";

// The zones of a request's "polygon" from the Overpass interpreter; the error is the message
// the route answers (too few corners, too large, the interpreter unreachable or its answer no
// JSON).
std::expected<JsonValue, std::string> look_up_osm_zones(const JsonValue& request);

// ---------------------------------------------------------------------------
// Photo-coverage gap check

struct GapPhoto {
  double lat = 0.0;
  double lon = 0.0;
  double yaw = 0.0;
  double alt = 60.0;    // metres above ground, 1 to 1000
  double pitch = -90.0; // degrees, -90 to 30
};

// Square cells over the outline, counted row by row from the north row, each row west to east.
struct GapGrid {
  double x0 = 0.0;    // left edge
  double y1 = 0.0;    // north edge
  double cell = 1.5;  // side
  std::int64_t nx = 1;
  std::int64_t ny = 1;
  std::vector<std::uint32_t> counts;  // footprints covering the cell centre
  std::vector<bool> inside;           // cell centre inside the outline
};

// The grid over the ring with every footprint counted and the inside cells marked.
GapGrid count_gap_grid(std::span<const GroundPoint> ring, std::span<const Footprint> footprints);

// The gap check of a request ("polygon", "params", "photos", "min_images"): the gap zones,
// the covered share and the count grid; the error is the message the route answers.
std::expected<JsonValue, std::string> analyse_coverage_gaps(const JsonValue& request);
