/*
 * Works out map zones from a drawn outline in two independent ways: detail zones from
 * OpenStreetMap buildings and woods, and gap zones where too few photos cover the ground. Both
 * ways read the corners in degrees, take their mean as a local origin, compute on a flat plane and
 * convert the resulting polygons back with that same origin; mixing origins would shift the zones.
 * The OpenStreetMap way fetches ways through curl, clusters neighbours and wraps each cluster in a
 * hull. The gap way counts photo footprints on a grid, joins the thin cells and wraps those in a
 * hull. Both then sort by area, cut the list and return JSON; bad input comes back as an error
 * text.
 */
#include "zones.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "params.h"
#include "util.h"

// ---------------------------------------------------------------------------
// Outline geometry

namespace {

// A number or a flag as a number; anything else is not one.
bool number_or_flag(const JsonValue* v, double& out) {
  // A null pointer stands for an absent key, so a find() result can be passed straight in. On
  // failure `out` keeps its value, which lets read_gap_photo keep a field's default.
  if (v == nullptr) return false;
  if (v->is_number()) {
    out = v->number;
    return true;
  }
  if (v->is_flag()) {
    out = v->flag ? 1.0 : 0.0;
    return true;
  }
  return false;
}

// Needs at least one value, because the sum is divided by the size. The list is taken by mutable
// reference, so callers hand over a throwaway copy.
double compensated_mean(std::vector<double>& scratch) {
  return sum_compensated(scratch) / static_cast<double>(scratch.size());
}

// The mean of the vertices, not the centroid of the area, so a side with many points pulls it
// over. A 10 by 10 square from (0,0) gives (5,5); one more point at (5,0) moves that to (5,4).
GroundPoint mean_point(std::span<const GroundPoint> points) {
  std::vector<double> xs, ys;
  xs.reserve(points.size());
  ys.reserve(points.size());
  for (const auto& p : points) {
    xs.push_back(p.x);
    ys.push_back(p.y);
  }
  return {compensated_mean(xs), compensated_mean(ys)};
}

// Positive when p lies left of the line from a to b, negative on the right, zero when the three
// are in line. For a (0,0), b (1,0) and p (0,1) it is 1.
double cross(GroundPoint a, GroundPoint b, GroundPoint p) {
  return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

}  // namespace

// Malformed entries are skipped instead of failing the list, and items after the second in a pair
// are ignored. The result can thus be shorter than the input, so callers must check the count
// after reading, not before.
std::vector<LatLon> read_lat_lon_pairs(const JsonValue* value) {
  std::vector<LatLon> pairs;
  if (value == nullptr || !value->is_list()) return pairs;
  pairs.reserve(value->items.size());
  for (const auto& item : value->items) {
    if (!item.is_list() || item.items.size() < 2) continue;
    LatLon corner;
    if (!number_or_flag(&item.items[0], corner.lat) || !number_or_flag(&item.items[1], corner.lon)) continue;
    pairs.push_back(corner);
  }
  return pairs;
}

// Needs at least one corner. Everything projected for one outline, and every polygon converted
// back, has to use the origin returned here.
LocalOrigin outline_origin(std::span<const LatLon> corners) {
  std::vector<double> lats, lons;
  lats.reserve(corners.size());
  lons.reserve(corners.size());
  for (const auto& c : corners) {
    lats.push_back(c.lat);
    lons.push_back(c.lon);
  }
  return make_local_origin(compensated_mean(lats), compensated_mean(lons));
}

ZoneRing project_outline(std::span<const LatLon> corners, const LocalOrigin& origin) {
  ZoneRing ring;
  ring.reserve(corners.size());
  for (const auto& c : corners) ring.push_back(to_local(origin, c.lat, c.lon));
  return ring;
}

// Monotone chain: sort by x then y, build the lower and the upper half, and join them. The ring
// runs counter-clockwise and does not repeat its first point. Fewer than three points in the
// result means that the input had no area, which callers use as their test.
ZoneRing convex_hull(std::span<const GroundPoint> points) {
  ZoneRing sorted(points.begin(), points.end());
  std::sort(sorted.begin(), sorted.end(), [](const GroundPoint& a, const GroundPoint& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  // Sorting has put equal points side by side, so this removes all duplicates and the size check
  // below counts distinct points.
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const GroundPoint& a, const GroundPoint& b) { return a.x == b.x && a.y == b.y; }),
               sorted.end());
  if (sorted.size() < 3) return sorted;

  auto chain = [](auto first, auto last) {
    ZoneRing out;
    // Drops the last point as long as it does not make a strict left turn. Points in line go too:
    // for (0,0), (1,0), (2,0) the cross product is 0, so (1,0) is removed.
    for (auto it = first; it != last; ++it) {
      while (out.size() >= 2 && cross(out[out.size() - 2], out.back(), *it) <= 0) out.pop_back();
      out.push_back(*it);
    }
    // The end of one half is the start of the other; keeping it in both would repeat two points in
    // the ring.
    out.pop_back();
    return out;
  };
  ZoneRing hull = chain(sorted.begin(), sorted.end());
  // The same left-turn rule applied from right to left yields the upper half, already in the order
  // that continues the lower one.
  const ZoneRing upper = chain(sorted.rbegin(), sorted.rend());
  hull.insert(hull.end(), upper.begin(), upper.end());
  return hull;
}

// Moves each point d away from the mean of the vertices, not each edge outward by d. In a 20 m
// square around (0,0) with d = 10, the corner (10,10) goes to about (17.07,17.07), so the edges
// move out by about 7.07 m.
ZoneRing push_ring_outward(std::span<const GroundPoint> ring, double d) {
  ZoneRing pushed;
  if (ring.empty()) return pushed;
  const GroundPoint centre = mean_point(ring);
  pushed.reserve(ring.size());
  for (const auto& p : ring) {
    const double dx = p.x - centre.x;
    const double dy = p.y - centre.y;
    double length = accurate_length(dx, dy);
    // A point exactly on the centre has no direction. Length 1 avoids 0/0 and leaves the point
    // where it is.
    if (length == 0.0) length = 1.0;
    pushed.push_back({p.x + dx / length * d, p.y + dy / length * d});
  }
  return pushed;
}

// Pairs are written as [lat, lon], the order read_lat_lon_pairs expects, so a zone's polygon can
// be read back as an outline. Seven decimals of latitude are about 1 cm.
JsonValue local_to_lat_lon_json(std::span<const GroundPoint> points, const LocalOrigin& origin) {
  JsonItems pairs;
  pairs.reserve(points.size());
  for (const auto& p : points) {
    const LatLon ll = to_lat_lon(origin, p.x, p.y);
    pairs.push_back(JsonValue::list(
        {JsonValue::num(round_to_decimals(ll.lat, 7)), JsonValue::num(round_to_decimals(ll.lon, 7))}));
  }
  return JsonValue::list(std::move(pairs));
}

// ---------------------------------------------------------------------------
// Detail zones from OpenStreetMap

namespace {

constexpr std::string_view kDrawAreaFirst = "Draw the area first (at least 3 corners).";
constexpr std::string_view kOutlineTooLarge =
    "That outline is too large for the OpenStreetMap lookup (max 600 ha).";
constexpr std::string_view kPublicOverpass = "https://overpass-api.de/api/interpreter";
constexpr double kMaxLookupHectares = 600.0;
// Also the side of the lookup cells in cell_of. Cells smaller than the link distance would let a
// partner lie outside the 3 by 3 block that cluster_osm_features searches.
constexpr double kLinkDistanceM = 40.0;
// Compared with the hull's area before it is pushed outward.
constexpr double kMinZoneAreaM2 = 250.0;
constexpr double kZonePushM = 10.0;
constexpr std::size_t kMaxOsmZones = 10;

// A finite number read from the whole text, else 0.
double finite_or_zero(std::string_view text) {
  double value = 0.0;
  if (!parse_double(text, value) || !std::isfinite(value)) return 0.0;
  return value;
}

// The text up to its first White_Space character, leading White_Space skipped. A number is
// ASCII, so a word holding any other byte reads as no number anyway.
std::string_view first_word(std::string_view text) {
  std::size_t start = 0;
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  // The trimmed view must point into `text` itself, since the offset comes from subtracting the
  // two pointers.
  start = static_cast<std::size_t>(trimmed.data() - text.data());
  std::size_t end = start;
  // Stops at ASCII white space or at the first non-ASCII byte, which needs the closer look below.
  // "12.5 m" stops at the space and gives "12.5".
  while (end < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[end]);
    if (c >= 0x80 || c == ' ' || (c >= 0x09 && c <= 0x0D)) break;
    ++end;
  }
  if (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) {
    // Ends the word only when the character there is White_Space (NBSP and the like).
    const std::string_view rest = text.substr(end);
    // If trimming removes nothing at the front, the character there belongs to the word.
    // Everything from the word's start is then returned, so "12½ m" reads as no number instead of
    // as 12.
    const std::string_view rest_trimmed = trim_white_space(rest);
    if (!rest_trimmed.empty() && rest_trimmed.data() == rest.data()) return text.substr(start);
  }
  return text.substr(start, end - start);
}

struct CellKey {
  std::int64_t x;
  std::int64_t y;
  bool operator==(const CellKey&) const = default;
};

// Bucket order depends on process_hash_seed(), so no result may come from iterating the map. The
// clustering looks keys up and takes its order from feature indices. The inner mix of x before y
// is added keeps (x, y) and (y, x) from being interchangeable.
struct CellHash {
  std::size_t operator()(const CellKey& k) const {
    return mix64(mix64(static_cast<std::uint64_t>(k.x) ^ process_hash_seed()) + static_cast<std::uint64_t>(k.y));
  }
};

// Rounds down, not towards zero, so the cells beside zero are as wide as the others: 10 is in cell
// 0, -10 in cell -1 and 85 in cell 2.
std::int64_t cell_of(double v) { return saturate_to_int64(std::floor(v / kLinkDistanceM)); }

// Follows parents up to the entry that is its own parent. Each step also points an entry at its
// grandparent, which shortens the path for later lookups without recursion.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// A missing or non-numeric coordinate reads as 0 degrees; the node is not dropped, so a feature
// keeps as many points as its geometry lists.
double coordinate(const JsonValue& item, std::string_view key) {
  double value = 0.0;
  if (!number_or_flag(item.find(key), value)) return 0.0;
  return value;
}

// `sort_area` repeats the rounded area stored in the zone's JSON, so sorting need not read it
// back.
struct KeptZone {
  JsonValue zone;
  double sort_area;
};

// The sort is stable, so zones with equal rounded areas keep the order they were built in and the
// cut drops the same ones on each run.
void sort_and_cut(std::vector<KeptZone>& zones, std::size_t limit) {
  std::stable_sort(zones.begin(), zones.end(),
                   [](const KeptZone& a, const KeptZone& b) { return a.sort_area > b.sort_area; });
  if (zones.size() > limit) zones.resize(limit);
}

// Moves the JSON out of the zones and leaves them hollow, so call it last and once per list.
JsonValue zone_list(std::vector<KeptZone>& zones) {
  JsonItems items;
  items.reserve(zones.size());
  for (auto& z : zones) items.push_back(std::move(z.zone));
  return JsonValue::list(std::move(items));
}

std::string counted_name(std::string_view label, std::size_t n) {
  std::string name(label);
  name += " (";
  append_fixed(name, static_cast<double>(n), 0);
  name += ')';
  return name;
}

}  // namespace

double osm_tag_height(const JsonValue& tags) {
  // A non-empty `height` text decides alone: when it holds no readable number the result is 0 and
  // the levels are not consulted. "12.5 m" gives 12.5, "about 10" gives 0.
  if (const JsonValue* height = tags.find("height"); height && height->is_text() && !height->text.empty())
    return finite_or_zero(first_word(height->text));
  // Counts 3 m per level, so "4" gives 12. Here the whole trimmed text must be a number; "4
  // floors" gives 0.
  if (const JsonValue* levels = tags.find("building:levels"); levels && levels->is_text())
    return finite_or_zero(trim_white_space(levels->text)) * 3.0;
  return 0.0;
}

// Links features of the same kind whose centres are less than 40 m apart, and links carry on
// through neighbours: centres at 0, 30 and 60 m form one cluster although the ends are 60 m apart.
// Each feature lands in exactly one cluster, and clusters are ordered by their lowest feature
// index.
std::vector<std::vector<std::size_t>> cluster_osm_features(std::span<const OsmFeature> features) {
  std::unordered_map<CellKey, std::size_t, CellHash> cell_index;
  std::vector<CellKey> cells;
  std::vector<std::vector<std::size_t>> members;
  cell_index.reserve(features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    const CellKey key{cell_of(features[i].centre.x), cell_of(features[i].centre.y)};
    // A new cell gets the next free index, so `cells` and `members` must grow together for that
    // index to fit both.
    const auto [it, fresh] = cell_index.try_emplace(key, cells.size());
    if (fresh) {
      cells.push_back(key);
      members.emplace_back();
    }
    members[it->second].push_back(i);
  }

  std::vector<std::size_t> parent(features.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  // Two centres less than one cell side apart differ by at most one cell on each axis, so the 3 by
  // 3 block around a cell holds every possible partner. This avoids comparing all pairs of
  // features.
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        // Wrapping at the 64-bit edge only finds cells that cannot hold a partner 40 m away.
        const CellKey near{static_cast<std::int64_t>(static_cast<std::uint64_t>(cells[c].x) + static_cast<std::uint64_t>(dx)),
                           static_cast<std::int64_t>(static_cast<std::uint64_t>(cells[c].y) + static_cast<std::uint64_t>(dy))};
        const auto found = cell_index.find(near);
        if (found == cell_index.end()) continue;
        for (const std::size_t i : members[c]) {
          for (const std::size_t j : members[found->second]) {
            // A pair turns up from both sides; taking it only when i < j handles it once and also
            // skips a feature paired with itself.
            if (i >= j || features[i].building != features[j].building) continue;
            const double ex = features[i].centre.x - features[j].centre.x;
            const double ey = features[i].centre.y - features[j].centre.y;
            // Written as a negated "less than" so that a NaN distance does not link. Exactly 40 m
            // does not link either.
            if (!(accurate_length(ex, ey) < kLinkDistanceM)) continue;
            const std::size_t ri = find_root(parent, i);
            const std::size_t rj = find_root(parent, j);
            if (ri != rj) parent[ri] = rj;
          }
        }
      }
    }
  }

  std::vector<std::vector<std::size_t>> clusters;
  // features.size() marks a root without a cluster yet, as no cluster index can reach it.
  // Numbering clusters at their first member makes the order independent of which root won a
  // merge.
  std::vector<std::size_t> cluster_of_root(features.size(), features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    const std::size_t root = find_root(parent, i);
    if (cluster_of_root[root] == features.size()) {
      cluster_of_root[root] = clusters.size();
      clusters.emplace_back();
    }
    clusters[cluster_of_root[root]].push_back(i);
  }
  return clusters;
}

// The box is the outline's bounding rectangle in the order south, west, north, east. It can bring
// back features outside the outline, which build_osm_zones filters out.
std::string overpass_query(std::span<const LatLon> corners) {
  double south = corners.empty() ? 0.0 : corners[0].lat;
  double north = south;
  double west = corners.empty() ? 0.0 : corners[0].lon;
  double east = west;
  for (const auto& c : corners) {
    if (c.lat < south) south = c.lat;
    if (c.lat > north) north = c.lat;
    if (c.lon < west) west = c.lon;
    if (c.lon > east) east = c.lon;
  }
  std::string box = "(";
  append_fixed_signed(box, south, 6);
  box += ',';
  append_fixed_signed(box, west, 6);
  box += ',';
  append_fixed_signed(box, north, 6);
  box += ',';
  append_fixed_signed(box, east, 6);
  box += ')';
  // `out geom` puts the node coordinates into each way as `geometry`, which build_osm_zones reads.
  // The 30 s server limit is below curl's 45 s, so the server gives up first.
  return "[out:json][timeout:30];(way[\"building\"]" + box + ";way[\"natural\"=\"wood\"]" + box +
         ";way[\"landuse\"=\"forest\"]" + box + ";);out geom;";
}

std::string overpass_endpoint() {
  if (auto configured = unicode_env("QV_OVERPASS_URL")) return std::move(*configured);
  return std::string(kPublicOverpass);
}

// Plain http is allowed only when is_loopback_http accepts the endpoint. The `-w` text follows the
// body on a line of its own, so the raw output is not JSON until that line is split off.
CurlCommand overpass_command(std::string_view endpoint, std::string_view query) {
  CurlCommand command;
  command.args = {
      "-sS",
      "--proto", is_loopback_http(endpoint) ? "=http,https" : "=https",
      "--max-time", "45",
      "-A", std::string(curl_user_agent()),
      "--data-urlencode", "data=" + std::string(query),
      "-w", "\n__HTTP__%{http_code}",
      std::string(endpoint),
  };
  return command;
}

// Needs at least one corner. An answer without an `elements` list gives an empty zone list, not an
// error.
JsonValue build_osm_zones(std::span<const LatLon> corners, const JsonValue& answer) {
  const LocalOrigin origin = outline_origin(corners);
  const ZoneRing outline = project_outline(corners, origin);

  std::vector<OsmFeature> features;
  const JsonValue* elements = answer.find("elements");
  if (elements && elements->is_list()) {
    for (const auto& element : elements->items) {
      const JsonValue* geometry = element.find("geometry");
      if (!geometry || !geometry->is_list() || geometry->items.size() < 3) continue;
      OsmFeature feature;
      feature.points.reserve(geometry->items.size());
      for (const auto& node : geometry->items)
        feature.points.push_back(to_local(origin, coordinate(node, "lat"), coordinate(node, "lon")));
      // This one point stands for the whole feature, both in the outline test and in the
      // clustering. A wood that straddles the outline counts when its mean point is inside.
      feature.centre = mean_point(feature.points);
      if (!point_in_ring(feature.centre, outline)) continue;
      const JsonValue* tags = element.find("tags");
      if (tags && tags->is_object() && !tags->entries.empty()) {
        // Only the presence of the key matters, whatever its value. What lacks it is treated as
        // trees, which fits a query that asks for buildings and woods alone.
        feature.building = tags->find("building") != nullptr;
        feature.height = osm_tag_height(*tags);
      }
      features.push_back(std::move(feature));
    }
  }

  double tallest = 0.0;
  std::vector<KeptZone> zones;
  std::vector<GroundPoint> points;
  for (const auto& cluster : cluster_osm_features(features)) {
    points.clear();
    for (const std::size_t i : cluster) points.insert(points.end(), features[i].points.begin(), features[i].points.end());
    // One hull spans all members, including the ground between them. Fewer than three points means
    // that they all lie in line.
    const ZoneRing hull = convex_hull(points);
    if (hull.size() < 3) continue;
    const double area = ring_area(hull);
    if (area < kMinZoneAreaM2) continue;
    // Clusters never mix kinds, so the first member speaks for all.
    const bool building = features[cluster.front()].building;
    double height = features[cluster.front()].height;
    for (const std::size_t i : cluster) height = larger_or_nan(height, features[i].height);
    // Only building zones that passed the area test raise this; trees do not.
    if (building) tallest = larger_or_nan(tallest, height);

    // The same rounded value is shown and sorted by, so the list order agrees with the numbers in
    // it.
    const double rounded_area = round_half_even(area);
    JsonValue zone = JsonValue::object({
        {"name", JsonValue::str(counted_name(building ? "Buildings" : "Trees", cluster.size()))},
        {"kind", JsonValue::str(building ? "building" : "veg")},
        {"area_m2", JsonValue::num(rounded_area)},
        {"polygon", local_to_lat_lon_json(push_ring_outward(hull, kZonePushM), origin)},
        {"height", JsonValue::num(height)},
    });
    // Each setting is picked by kind, so a third kind would need its own value in all five of
    // these and in the name and kind above.
    json_set_key(zone, "front_overlap", JsonValue::num(building ? 85 : 88));
    json_set_key(zone, "side_overlap", JsonValue::num(building ? 80 : 82));
    json_set_key(zone, "grid_pattern", JsonValue::str(building ? "crosshatch" : "single"));
    json_set_key(zone, "gimbal_pitch", JsonValue::num(building ? -65 : -90));
    json_set_key(zone, "alt_mult", JsonValue::num(building ? 0.85 : 1.0));
    zones.push_back({std::move(zone), rounded_area});
  }
  // `tallest` and `features` are not affected by the cut: the tallest building may be in a zone
  // that was dropped, and `features` counts every way kept inside the outline.
  sort_and_cut(zones, kMaxOsmZones);

  return JsonValue::object({
      {"zones", zone_list(zones)},
      {"features", JsonValue::num(static_cast<double>(features.size()))},
      {"tallest", JsonValue::num(tallest)},
  });
}

// Text that does not parse gives the same message as a failed download. Needs no network, so it
// also works on an answer already at hand.
std::expected<JsonValue, std::string> read_osm_answer(std::span<const LatLon> corners,
                                                      std::string_view answer) {
  const auto parsed = parse_outside_json(answer);
  if (!parsed) return std::unexpected(std::string(kOsmUnavailable));
  return build_osm_zones(corners, *parsed);
}

// The outline is checked before anything is sent, so too few corners or too large an area cost no
// request.
std::expected<JsonValue, std::string> look_up_osm_zones(const JsonValue& request) {
  const std::vector<LatLon> corners = read_lat_lon_pairs(request.find("polygon"));
  if (corners.size() < 3) return std::unexpected(std::string(kDrawAreaFirst));

  const LocalOrigin origin = outline_origin(corners);
  const double area_m2 = ring_area(project_outline(corners, origin));
  // 10000 m² make a hectare. An outline of 2 by 3 km is 600 ha and passes; 2.5 by 2.5 km is 625 ha
  // and is refused.
  if (area_m2 / 10000.0 > kMaxLookupHectares) return std::unexpected(std::string(kOutlineTooLarge));

  const std::string endpoint = overpass_endpoint();
  // Anything but a web address could reach curl as an option or another protocol.
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
    return std::unexpected(std::string(kOsmUnavailable));
  const FetchResult fetched = run_curl(overpass_command(endpoint, overpass_query(corners)));
  if (!fetched) return std::unexpected(std::string(kOsmUnavailable));
  return read_osm_answer(corners, *fetched);
}

// ---------------------------------------------------------------------------
// Photo-coverage gap check

namespace {

constexpr std::string_view kDrawOutlineFirst = "Draw the outline first.";
constexpr std::string_view kTooManyPhotos = "At most 6000 photos can be analysed.";
constexpr std::string_view kInvalidPhoto = "A photo entry is invalid.";
constexpr std::size_t kMaxGapPhotos = 6000;
// With the smallest cell of 1.5 m, or 2.25 m², a gap needs 54 joined cells to reach this.
constexpr double kMinGapZoneM2 = 120.0;
constexpr std::size_t kMaxGapZones = 12;

// Reads one photo; nothing when it is unusable. A value that is not finite would count as
// coverage nowhere or everywhere, so it makes the entry unusable too.
std::optional<GapPhoto> read_gap_photo(const JsonValue& item) {
  if (!item.is_object() || item.entries.empty()) return std::nullopt;
  GapPhoto photo;
  if (!number_or_flag(item.find("lat"), photo.lat) || !number_or_flag(item.find("lon"), photo.lon))
    return std::nullopt;
  // These three are optional: the result is ignored on purpose, and a field that cannot be read
  // keeps its default.
  number_or_flag(item.find("yaw"), photo.yaw);
  number_or_flag(item.find("alt"), photo.alt);
  number_or_flag(item.find("pitch"), photo.pitch);
  // Must come before the clamps, which would turn an infinite altitude into 1000 and hide it.
  for (const double v : {photo.lat, photo.lon, photo.yaw, photo.alt, photo.pitch})
    if (!std::isfinite(v)) return std::nullopt;
  photo.alt = clamp_or_nan(photo.alt, 1.0, 1000.0);
  photo.pitch = clamp_or_nan(photo.pitch, -90.0, 30.0);
  return photo;
}

// Anything but a number or a flag leaves 3. The lower bound of 1 matters: with 0 no cell could be
// below the wanted count, so there would be no gaps.
std::int64_t read_min_images(const JsonValue* value) {
  std::int64_t wanted = 3;
  if (value && value->is_number()) wanted = saturate_to_int64(value->number);
  if (value && value->is_flag()) wanted = value->flag ? 1 : 0;
  return std::clamp<std::int64_t>(wanted, 1, 20);
}

// One footprint edge from corner k to corner k + 1, with the parts of
// d_k = (py - y_k) * (x_(k+1) - x_k) - (px - x_k) * (y_(k+1) - y_k) that do not change along a row.
struct FootprintEdge {
  double x, y, dx, dy;
};

// The modulo closes the ring with an edge from corner 3 to corner 0. The corners must go round in
// order, but either direction works because covers_centre accepts either sign.
std::array<FootprintEdge, 4> footprint_edges(const Footprint& footprint) {
  std::array<FootprintEdge, 4> edges;
  for (std::size_t k = 0; k < 4; ++k) {
    const GroundPoint& a = footprint.corners[k];
    const GroundPoint& b = footprint.corners[(k + 1) % 4];
    edges[k] = {a.x, a.y, b.x - a.x, b.y - a.y};
  }
  return edges;
}

// Covered when the non-zero d_k share one sign; a NaN counts as negative, so a centre on an
// edge or a corner is covered.
bool covers_centre(const std::array<FootprintEdge, 4>& edges, const std::array<double, 4>& row_terms, double px) {
  // For corners (0,0), (2,0), (2,2), (0,2) the centre (1,1) gives 2 for all four edges and is
  // covered. The centre (3,1) gives 2 for the first edge and -2 for the second, so it is not.
  bool positive = false;
  bool negative = false;
  for (std::size_t k = 0; k < 4; ++k) {
    const double d = row_terms[k] - (px - edges[k].x) * edges[k].dy;
    positive |= d > 0;
    negative |= !(d >= 0);
  }
  return !(positive && negative);
}

}  // namespace

// Lays a grid over the outline's bounding box and counts, per cell, the footprints that hold its
// centre. Row 0 is the northern edge and rows run south, columns run east, and a cell's index is r
// * nx + c.
GapGrid count_gap_grid(std::span<const GroundPoint> ring, std::span<const Footprint> footprints) {
  GapGrid grid;
  double min_x = ring.empty() ? 0.0 : ring[0].x, max_x = min_x;
  double min_y = ring.empty() ? 0.0 : ring[0].y, max_y = min_y;
  for (const auto& p : ring) {
    if (p.x < min_x) min_x = p.x;
    if (p.x > max_x) max_x = p.x;
    if (p.y < min_y) min_y = p.y;
    if (p.y > max_y) max_y = p.y;
  }
  const double w = max_x - min_x;
  const double h = max_y - min_y;
  // The longer side is split into 200 cells unless that makes them smaller than 1.5 m. For 600 by
  // 150 m the cell is 3 m, giving 201 by 51 cells; the extra one on each axis takes in the far
  // edge.
  const double W = larger_ignoring_nan(1.5, larger_or_nan(w, h) / 200.0);
  grid.x0 = min_x;
  grid.y1 = max_y;
  grid.cell = W;
  // At most 201 cells a side for any finite outline; anything else collapses to one cell.
  grid.nx = std::clamp<std::int64_t>(saturate_to_int64(w / W) + 1, 1, 201);
  grid.ny = std::clamp<std::int64_t>(saturate_to_int64(h / W) + 1, 1, 201);
  const std::size_t cells = static_cast<std::size_t>(grid.nx * grid.ny);
  grid.counts.assign(cells, 0);
  grid.inside.assign(cells, false);

  for (const auto& footprint : footprints) {
    double fx0 = footprint.corners[0].x, fx1 = fx0, fy0 = footprint.corners[0].y, fy1 = fy0;
    for (const auto& c : footprint.corners) {
      if (c.x < fx0) fx0 = c.x;
      if (c.x > fx1) fx1 = c.x;
      if (c.y < fy0) fy0 = c.y;
      if (c.y > fy1) fy1 = c.y;
    }
    // Limits the work to the footprint's bounding box, clipped to the grid. Rows count southward,
    // so the top edge fy1 gives the lowest row. A footprint well off the grid leaves the upper
    // bound below the lower one and the loops do not run.
    const std::int64_t c_lo = std::max<std::int64_t>(0, saturate_to_int64((fx0 - grid.x0) / W));
    const std::int64_t c_hi = std::min<std::int64_t>(saturate_to_int64((fx1 - grid.x0) / W), grid.nx - 1);
    const std::int64_t r_lo = std::max<std::int64_t>(0, saturate_to_int64((grid.y1 - fy1) / W));
    const std::int64_t r_hi = std::min<std::int64_t>(saturate_to_int64((grid.y1 - fy0) / W), grid.ny - 1);
    const auto edges = footprint_edges(footprint);
    for (std::int64_t r = r_lo; r <= r_hi; ++r) {
      const double py = grid.y1 - (static_cast<double>(r) + 0.5) * W;
      std::array<double, 4> row_terms;
      // These parts depend on y alone, so they are computed once per row and the inner loop only
      // subtracts the x part.
      for (std::size_t k = 0; k < 4; ++k) row_terms[k] = (py - edges[k].y) * edges[k].dx;
      std::uint32_t* row = grid.counts.data() + r * grid.nx;
      for (std::int64_t c = c_lo; c <= c_hi; ++c) {
        const double px = grid.x0 + (static_cast<double>(c) + 0.5) * W;
        row[c] += covers_centre(edges, row_terms, px) ? 1 : 0;
      }
    }
  }

  // The grid fills the whole bounding box, so cells beyond the outline have counts too. This flag
  // keeps them out of the gaps and the percentage.
  for (std::int64_t r = 0; r < grid.ny; ++r)
    for (std::int64_t c = 0; c < grid.nx; ++c) {
      const GroundPoint centre{grid.x0 + (static_cast<double>(c) + 0.5) * W,
                               grid.y1 - (static_cast<double>(r) + 0.5) * W};
      grid.inside[static_cast<std::size_t>(r * grid.nx + c)] = point_in_ring(centre, ring);
    }
  return grid;
}

namespace {

// The cells of the grid as joined by sides, each list starting at its lowest index; the scan
// and the stack order decide nothing but the order of the cells within a component.
std::vector<std::vector<std::size_t>> gap_components(const GapGrid& grid, std::int64_t min_images) {
  const std::size_t nx = static_cast<std::size_t>(grid.nx);
  const std::size_t ny = static_cast<std::size_t>(grid.ny);
  const std::size_t cells = grid.counts.size();
  auto is_gap = [&](std::size_t i) { return grid.inside[i] && grid.counts[i] < min_images; };
  std::vector<std::vector<std::size_t>> components;
  std::vector<bool> visited(cells, false);
  std::vector<std::size_t> stack;
  // Marks a cell when it is pushed, not when it is popped, so a cell reached from two neighbours
  // enters the stack once.
  auto visit = [&](std::size_t next) {
    if (is_gap(next) && !visited[next]) {
      visited[next] = true;
      stack.push_back(next);
    }
  };
  for (std::size_t start = 0; start < cells; ++start) {
    if (visited[start] || !is_gap(start)) continue;
    visited[start] = true;
    stack.assign(1, start);
    std::vector<std::size_t> component;
    while (!stack.empty()) {
      const std::size_t cell = stack.back();
      stack.pop_back();
      component.push_back(cell);
      const std::size_t row = cell / nx;
      const std::size_t col = cell % nx;
      // Cells that touch only at a corner are not joined. The column checks stop a step from
      // wrapping into the next row: with nx = 5, cell 4 + 1 would be the first cell of row 1.
      if (row + 1 < ny) visit(cell + nx);
      if (row > 0) visit(cell - nx);
      if (col + 1 < nx) visit(cell + 1);
      if (col > 0) visit(cell - 1);
    }
    components.push_back(std::move(component));
  }
  return components;
}

// Gap zones of the components large enough, named in scan order, largest first.
std::vector<KeptZone> gap_zones(const GapGrid& grid, std::int64_t min_images, const LocalOrigin& origin) {
  const double W = grid.cell;
  const double s = W / 2.0;
  const std::size_t nx = static_cast<std::size_t>(grid.nx);
  std::vector<KeptZone> zones;
  std::vector<GroundPoint> corner_points;
  for (const auto& component : gap_components(grid, min_images)) {
    const double area = static_cast<double>(component.size()) * W * W;
    // Uses up no number: names count the zones kept so far. They are given before the sort, so
    // "Gap 2" can come first in the list.
    if (area < kMinGapZoneM2) continue;
    corner_points.clear();
    for (const std::size_t cell : component) {
      const double px = grid.x0 + (static_cast<double>(cell % nx) + 0.5) * W;
      const double py = grid.y1 - (static_cast<double>(cell / nx) + 0.5) * W;
      // All four corners of each cell go in, not just its centre, so a single row of cells still
      // gives a hull with area.
      corner_points.insert(corner_points.end(), {{px - s, py - s}, {px + s, py - s}, {px + s, py + s}, {px - s, py + s}});
    }
    const ZoneRing ring = push_ring_outward(convex_hull(corner_points), 1.5 * W);
    std::string name = "Gap ";
    append_fixed(name, static_cast<double>(zones.size() + 1), 0);
    // The area is that of the gap cells themselves; the polygon is larger, because the hull fills
    // hollows and is pushed out by 1.5 cells.
    const double rounded_area = round_half_even(area);
    zones.push_back({JsonValue::object({
                         {"name", JsonValue::str(std::move(name))},
                         {"kind", JsonValue::str("gap")},
                         {"area_m2", JsonValue::num(rounded_area)},
                         {"polygon", local_to_lat_lon_json(ring, origin)},
                     }),
                     rounded_area});
  }
  sort_and_cut(zones, kMaxGapZones);
  return zones;
}

// Uses the same threshold as gap_components, so cells in gaps too small for a zone still lower the
// result. With no cell centre inside the outline it is 0.
double covered_percent(const GapGrid& grid, std::int64_t min_images) {
  std::size_t inside_cells = 0, covered_cells = 0;
  for (std::size_t i = 0; i < grid.counts.size(); ++i) {
    if (!grid.inside[i]) continue;
    ++inside_cells;
    if (grid.counts[i] >= min_images) ++covered_cells;
  }
  return 100.0 * static_cast<double>(covered_cells) / static_cast<double>(inside_cells == 0 ? 1 : inside_cells);
}

// The grid's south-west and north-east corners in degrees, its size and every count.
JsonValue gap_overlay(const GapGrid& grid, const LocalOrigin& origin) {
  // The bounds follow whole cells, not the outline's edge, so an image of nx by ny cells fits them
  // exactly. Counts go row by row from the north-west and include cells outside the outline.
  const double W = grid.cell;
  const LatLon south_west = to_lat_lon(origin, grid.x0, grid.y1 - static_cast<double>(grid.ny) * W);
  const LatLon north_east = to_lat_lon(origin, grid.x0 + static_cast<double>(grid.nx) * W, grid.y1);
  JsonItems counts;
  counts.reserve(grid.counts.size());
  for (const auto count : grid.counts) counts.push_back(JsonValue::num(count));
  return JsonValue::object({
      {"bounds", JsonValue::list({JsonValue::list({JsonValue::num(south_west.lat), JsonValue::num(south_west.lon)}),
                                  JsonValue::list({JsonValue::num(north_east.lat), JsonValue::num(north_east.lon)})})},
      {"nx", JsonValue::num(static_cast<double>(grid.nx))},
      {"ny", JsonValue::num(static_cast<double>(grid.ny))},
      {"counts", JsonValue::list(std::move(counts))},
  });
}

}  // namespace

std::expected<JsonValue, std::string> analyse_coverage_gaps(const JsonValue& request) {
  const std::vector<LatLon> corners = read_lat_lon_pairs(request.find("polygon"));
  if (corners.size() < 3) return std::unexpected(std::string(kDrawOutlineFirst));
  if (corners.size() > kOutlinePointLimit) return std::unexpected(outline_point_limit_error(corners.size()));

  const auto params = params_from_json(request.find("params"));
  if (!params) return std::unexpected(params.error());

  const JsonValue* photo_items = request.find("photos");
  // A missing list is refused with the same message as one that is too long. An empty list is
  // accepted and leaves the whole outline uncovered.
  if (!photo_items || !photo_items->is_list() || photo_items->items.size() > kMaxGapPhotos)
    return std::unexpected(std::string(kTooManyPhotos));
  std::vector<GapPhoto> photos;
  photos.reserve(photo_items->items.size());
  for (const auto& item : photo_items->items) {
    auto photo = read_gap_photo(item);
    // One unusable photo refuses the whole request, whereas malformed outline corners are skipped.
    if (!photo) return std::unexpected(std::string(kInvalidPhoto));
    photos.push_back(*photo);
  }
  const std::int64_t min_images = read_min_images(request.find("min_images"));
  const CameraSpec& camera = find_camera(params->camera);

  const LocalOrigin origin = outline_origin(corners);
  const ZoneRing outline = project_outline(corners, origin);
  std::vector<Footprint> footprints;
  footprints.reserve(photos.size());
  for (const auto& photo : photos) {
    // Photos use the outline's origin, so footprints and grid share one plane.
    const GroundPoint at = to_local(origin, photo.lat, photo.lon);
    footprints.push_back(camera_footprint_corners(at.x, at.y, photo.yaw, photo.alt, camera, photo.pitch));
  }
  const GapGrid grid = count_gap_grid(outline, footprints);
  std::vector<KeptZone> zones = gap_zones(grid, min_images, origin);
  return JsonValue::object({
      {"zones", zone_list(zones)},
      {"covered_pct", JsonValue::num(covered_percent(grid, min_images))},
      {"photos", JsonValue::num(static_cast<double>(photos.size()))},
      {"overlay", gap_overlay(grid, origin)},
  });
}
