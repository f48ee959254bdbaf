/*
 * Turns map points into ground heights, using a cache kept in memory and in a text file and asking
 * an elevation service for the rest. Points become keys rounded to a ten-thousandth of a degree;
 * keys without a height are sorted, freed of duplicates and fetched in batches, and each accepted
 * batch is stored and saved before the next is requested. request_lock_ lets one caller at a time
 * talk to the service, while elevation_lock_ guards the height map and is not held during a
 * request. The result is either one height per point, in the order of the points, or an error
 * text.
 */
#include "elevation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "fetch.h"
#include "json.h"
#include "plan_lock.h"
#include "util.h"

namespace {

// The dataset names accepted from a request; the first is the fallback for an unknown name.
constexpr std::array<std::string_view, 4> kDatasets = {"srtm30m", "mapzen", "eudem25m", "aster30m"};

// Reads one line of dataset, latitude, longitude and height, with the coordinates as whole
// ten-thousandths of a degree. A line with the wrong number of fields, an unreadable number or an
// impossible height is dropped without an error, so a damaged line costs only one cached point.
// For a repeated key the later line wins.
void read_cache_line(std::string_view line, ElevationMap& heights) {
  std::array<std::string_view, 4> fields;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    if (count == fields.size()) return;  // a fifth field
    fields[count++] = line.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != fields.size()) return;
  const auto lat_e4 = parse_whole_number(fields[1]);
  const auto lon_e4 = parse_whole_number(fields[2]);
  double height = 0.0;
  if (!lat_e4 || !lon_e4 || !parse_double(fields[3], height) || !is_ground_height(height)) return;
  heights.insert_or_assign(ElevationKey{std::string(fields[0]), *lat_e4, *lon_e4}, height);
}

// The height of one result, or none when the service has no usable value for the point.
std::optional<double> result_height(const JsonValue& result) {
  const JsonValue* elevation = result.find("elevation");
  if (elevation == nullptr || !elevation->is_number() || !std::isfinite(elevation->number))
    return std::nullopt;
  return elevation->number;
}

}  // namespace

// Both limits are included. NaN fails both comparisons and is therefore refused.
bool is_ground_height(double height) {
  return height >= kLowestGroundM && height <= kHighestGroundM;
}

std::string impossible_ground_height(double height) {
  std::string text = "The elevation service returned an impossible ground height (";
  text += format_figure(height);
  text += " m) - try again later, or plan without terrain following.";
  return text;
}

// Returns a view into the constant table, not of the argument, so it stays valid after the
// requested text is gone.
std::string_view elevation_dataset(std::string_view requested) {
  for (const std::string_view known : kDatasets)
    if (requested == known) return known;
  return kDatasets.front();
}

// For example, 47.12341 and 47.12338 both become 471234, so points within the same step, about 11
// m of latitude, share one cached height and one request.
ElevationKey make_elevation_key(std::string_view dataset, double lat, double lon) {
  return ElevationKey{std::string(dataset), saturate_to_int64(round_half_even(lat * 10000.0)),
                      saturate_to_int64(round_half_even(lon * 10000.0))};
}

// A last line without a line end is read too.
void read_elevation_cache_text(std::string_view text, ElevationMap& heights) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The "\r" of a Windows line end only counts before a "\n".
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    read_cache_line(line, heights);
    start = next;
  }
}

std::string elevation_cache_text(const ElevationMap& heights) {
  std::string out;
  out.reserve(heights.size() * 40);
  for (const auto& [key, height] : heights) {
    out += key.dataset;
    out.push_back(',');
    append_int(out, key.lat_e4);
    out.push_back(',');
    append_int(out, key.lon_e4);
    out.push_back(',');
    out += format_float_plain(height);
    out.push_back('\n');
  }
  return out;
}

// Moves the walk past each key it looks at, so repeated calls continue where the last one stopped.
// The pointer refers to the caller's keys, which must outlive its use. A key that occurs twice is
// returned twice; fetch_missing removes the duplicates.
const ElevationKey* next_uncached_point(const ElevationMap& heights, UncachedKeyWalk& walk) {
  while (walk.next < walk.keys.size()) {
    const ElevationKey& key = walk.keys[walk.next++];
    if (!heights.contains(key)) return &key;
  }
  return nullptr;
}

// Trailing slashes are removed because elevation_request_url adds its own.
std::string elevation_service_base() {
  std::string base = unicode_env("QV_ELEVATION_URL").value_or(std::string(kDefaultElevationUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Turns the keys back into degrees: 471234 and 85432 become "47.1234,8.5432", with a bar between
// points. The order of the batch is the only link between a result and its key.
std::string elevation_request_url(std::string_view base, std::string_view dataset,
                                  std::span<const ElevationKey> batch) {
  std::string locations;
  locations.reserve(batch.size() * 24);
  for (const ElevationKey& key : batch) {
    if (!locations.empty()) locations.push_back('|');
    append_fixed_signed(locations, static_cast<double>(key.lat_e4) / 10000.0, 4);
    locations.push_back(',');
    append_fixed_signed(locations, static_cast<double>(key.lon_e4) / 10000.0, 4);
  }
  std::string url(base);
  url.push_back('/');
  url += dataset;
  url += "?locations=";
  url += percent_encode(locations, ",|");
  return url;
}

// Results are matched to points by position. Surplus results are ignored, and with too few the
// returned list is simply shorter, so the caller must not assume one entry per point. An entry
// without a value marks a point the service has no height for.
std::expected<std::vector<std::optional<double>>, std::string> read_elevation_answer(
    std::string_view body, std::size_t points) {
  const auto answer = parse_outside_json(body);
  if (!answer || !answer->is_object()) return std::unexpected(std::string(kElevationServiceError));
  const JsonValue* status = answer->find("status");
  const JsonValue* results = answer->find("results");
  if (status == nullptr || !status->is_text() || status->text != "OK" || results == nullptr ||
      !results->is_list())
    return std::unexpected(std::string(kElevationServiceError));
  std::vector<std::optional<double>> heights;
  const std::size_t answered = std::min(results->items.size(), points);
  heights.reserve(answered);
  for (std::size_t i = 0; i < answered; ++i) heights.push_back(result_height(results->items[i]));
  return heights;
}

// The steady clock keeps the deadline and the failure memory independent of changes to the system
// time.
ElevationPacing real_elevation_pacing() {
  return ElevationPacing{
      [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); },
      [] { return std::chrono::steady_clock::now(); },
  };
}

ElevationCache::ElevationCache(std::function<std::filesystem::path()> file) : file_(std::move(file)) {}

// The flag is set before reading, so a missing or unreadable file is tried only once and the cache
// then starts empty. The caller holds elevation_lock_.
void ElevationCache::load() {
  if (loaded_) return;
  loaded_ = true;
  if (const auto text = read_whole_file(file_())) read_elevation_cache_text(*text, heights_);
}

// Rewrites the whole file from the map. A failed write is ignored on purpose, since the heights in
// memory are still usable, and an empty path means nothing is saved. The caller holds
// elevation_lock_.
void ElevationCache::save() const {
  const auto file = file_();
  if (!file.empty()) (void)replace_file(file, elevation_cache_text(heights_), 0600);
}

// Called with request_lock_ held, which also guards last_failure_. A failure in a later batch
// leaves the earlier ones cached, so a new attempt asks only for the remainder.
std::expected<void, std::string> ElevationCache::fetch_missing(std::vector<ElevationKey> missing,
                                                                const ElevationPacing& pacing) {
  // The dataset is left out of the ordering because all keys of one call share it; equal keys
  // therefore end up side by side, as std::unique needs.
  std::sort(missing.begin(), missing.end(), [](const ElevationKey& a, const ElevationKey& b) {
    return a.lat_e4 != b.lat_e4 ? a.lat_e4 < b.lat_e4 : a.lon_e4 < b.lon_e4;
  });
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  if (missing.empty()) return {};

  const std::string base = elevation_service_base();
  const auto started = pacing.now();
  const std::span<const ElevationKey> all(missing);
  for (std::size_t first = 0; first < all.size(); first += kElevationBatchSize) {
    if (first > 0) {
      // The pause is added to the time already used, so the call gives up at once instead of
      // sleeping past the deadline.
      if (pacing.now() - started + kElevationBatchPause > kElevationDeadline)
        return std::unexpected(std::string(kElevationServiceError));
      pacing.sleep(kElevationBatchPause);
    }
    // The deadline is only checked between requests; one already running is not cut short by it.
    if (pacing.now() - started > kElevationDeadline)
      return std::unexpected(std::string(kElevationServiceError));

    const auto batch = all.subspan(first, std::min(kElevationBatchSize, all.size() - first));
    const std::string dataset = batch.front().dataset;
    auto body = curl_get(elevation_request_url(base, dataset, batch));
    // An answer too large to keep is the service failing, not a network fault.
    if (!body && body.error() == kAnswerTooLarge) return std::unexpected(std::string(kElevationServiceError));
    // A service that answered with an error status says so; one that did not
    // answer at all gets a text the pilot can act on instead of curl's own.
    if (!body) {
      std::string failure = body.error().starts_with("The service answered") ? std::move(body.error())
                                                                              : std::string(kElevationUnreachable);
      // Remembered so that fetch can refuse quickly for a while instead of letting each plan wait
      // for the same failure. Answers that are too large or unreadable are not remembered.
      last_failure_ = Failure{pacing.now(), failure};
      return std::unexpected(std::move(failure));
    }
    last_failure_.reset();  // it answers again

    const auto answer = read_elevation_answer(*body, batch.size());
    if (!answer) return std::unexpected(answer.error());

    // A void marker or a spike of another world refuses the whole batch, so
    // none of it is kept and the same answer is asked for again next time.
    for (const std::optional<double>& height : *answer)
      if (height && !is_ground_height(*height)) return std::unexpected(impossible_ground_height(*height));

    bool no_data = false;
    {
      // Held only for storing and saving, so other callers can read cached heights while a request
      // is under way.
      const std::lock_guard<std::mutex> held(elevation_lock_);
      for (std::size_t i = 0; i < answer->size(); ++i) {
        if (const auto height = (*answer)[i])
          heights_.insert_or_assign(batch[i], *height);
        else
          no_data = true;
      }
      save();
    }
    // Without a height the point cannot be followed; flying it at ground level 0 would be wrong.
    if (no_data) return std::unexpected(std::string(kElevationServiceError));
  }
  return {};
}

// Takes elevation_lock_ itself, so it must not be called with that lock held. The cache file is
// loaded here, on first use.
std::vector<ElevationKey> ElevationCache::uncached(std::span<const ElevationKey> keys) {
  const std::lock_guard<std::mutex> held(elevation_lock_);
  load();
  std::vector<ElevationKey> missing;
  UncachedKeyWalk walk{keys};
  while (const ElevationKey* key = next_uncached_point(heights_, walk)) missing.push_back(*key);
  return missing;
}

ElevationResult ElevationCache::fetch(std::span<const LatLon> points, std::string_view dataset,
                                      const ElevationPacing& pacing) {
  const std::string_view used = elevation_dataset(dataset);
  if (points.size() > kMaxElevationPoints) return std::unexpected(std::string(kTooManyTerrainSamples));

  std::vector<ElevationKey> keys;
  keys.reserve(points.size());
  for (const LatLon& point : points) keys.push_back(make_elevation_key(used, point.lat, point.lon));

  // When every key is cached, neither the request lock nor the service is touched.
  if (!uncached(keys).empty()) {
    // The wait for the service and its answer happens outside the plan lock.
    const PlanLockPause outside_planning;
    // Declared after the pause, so it is released before the pause ends, and this thread does not
    // hold the request lock while returning to the plan lock.
    const std::lock_guard<std::mutex> asking(request_lock_);
    if (last_failure_ && pacing.now() - last_failure_->at < kElevationFailureMemory)
      return std::unexpected(last_failure_->message);
    // Asked again: a call before this one may have brought some of them.
    if (auto fetched = fetch_missing(uncached(keys), pacing); !fetched)
      return std::unexpected(std::move(fetched.error()));
  }

  // Heights are read from the map by key, so points sharing a key each get their value and the
  // result follows the order of the points.
  const std::lock_guard<std::mutex> held(elevation_lock_);
  std::vector<double> heights;
  heights.reserve(keys.size());
  for (const ElevationKey& key : keys) {
    const auto found = heights_.find(key);
    // A batch answered with fewer results than points leaves its last points without a height.
    if (found == heights_.end()) return std::unexpected(std::string(kElevationServiceError));
    heights.push_back(found->second);
  }
  return heights;
}

// One cache for the whole process, created on first use. The path is worked out anew at each load
// and save, so a folder lost later also stops the saving.
ElevationCache& process_elevation_cache() {
  // No file once the folder was moved away: the one at the path is another copy's.
  static ElevationCache cache(
      [] { return app_dir_lost() ? std::filesystem::path() : app_dir() / kElevationCacheFile; });
  return cache;
}

ElevationResult fetch_elevations(std::span<const LatLon> points, std::string_view dataset) {
  return process_elevation_cache().fetch(points, dataset, real_elevation_pacing());
}
