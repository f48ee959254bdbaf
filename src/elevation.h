// Elevation client: ground heights above sea level from the outside elevation service, asked
// through curl in paced batches of at most 100 points and kept in a process-wide cache that is
// mirrored in "elevation_cache.txt" in the app data folder. Calls ask the service one at a
// time. Nothing here plans or changes a plan.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plan.h"

inline constexpr std::string_view kElevationServiceError =
    "Elevation service error - try again later.";
inline constexpr std::string_view kElevationUnreachable =
    "The elevation service is not reachable right now - try again later, or plan without terrain following.";
inline constexpr std::string_view kTooManyTerrainSamples =
    "Too many terrain samples requested - increase the terrain sample step.";

inline constexpr std::size_t kMaxElevationPoints = 3000;
inline constexpr std::size_t kElevationBatchSize = 100;
// The public service allows about one request per second.
inline constexpr std::chrono::nanoseconds kElevationBatchPause{1'100'000'000};
// One call may not hold planning longer than this; a request already running when it passes
// still ends at curl's own time limit.
inline constexpr std::chrono::seconds kElevationDeadline{120};
// A service that could not be reached is not asked again for this long: the
// terrain plans meanwhile get its message at once instead of waiting again.
inline constexpr std::chrono::seconds kElevationFailureMemory{20};
inline constexpr std::string_view kDefaultElevationUrl = "https://api.opentopodata.org/v1";
inline constexpr std::string_view kElevationCacheFile = "elevation_cache.txt";

// Ground heights on this earth, metres above sea level; anything else the
// service answers (a void marker such as -32768) is no height.
inline constexpr double kLowestGroundM = -500.0;
inline constexpr double kHighestGroundM = 9000.0;
bool is_ground_height(double height);
// "The elevation service returned an impossible ground height ({h} m) - ..."
std::string impossible_ground_height(double height);

// The dataset as asked for when it is one the service offers, else "srtm30m".
std::string_view elevation_dataset(std::string_view requested);

// One cell of 0.0001 by 0.0001 degrees of one dataset.
struct ElevationKey {
  std::string dataset;
  std::int64_t lat_e4 = 0;
  std::int64_t lon_e4 = 0;
  auto operator<=>(const ElevationKey&) const = default;
};

// lat_e4 = latitude * 10000 rounded half to even, saturated (NaN gives 0); the same for lon_e4.
ElevationKey make_elevation_key(std::string_view dataset, double lat, double lon);

using ElevationMap = std::map<ElevationKey, double>;

// Cache file text: one "dataset,lat_e4,lon_e4,height" line per entry. Reading skips every line
// that is not exactly that (heights must be ground heights); a later line replaces an earlier
// one with the same key.
void read_elevation_cache_text(std::string_view text, ElevationMap& heights);
std::string elevation_cache_text(const ElevationMap& heights);

// Walks the requested keys in order, yielding those the cache does not hold.
struct UncachedKeyWalk {
  std::span<const ElevationKey> keys;
  std::size_t next = 0;
};
const ElevationKey* next_uncached_point(const ElevationMap& heights, UncachedKeyWalk& walk);

// QV_ELEVATION_URL when set to valid UTF-8, else the built-in service; trailing
// "/" removed.
std::string elevation_service_base();
// "{base}/{dataset}?locations=lat,lon|lat,lon..." with 4 decimals per number.
std::string elevation_request_url(std::string_view base, std::string_view dataset,
                                  std::span<const ElevationKey> batch);

// One answer of the service for a batch of `points` points: a height per result in result order
// (none where the service has no usable value), at most `points` of them. Fails with the service
// error when the answer is not an object with status "OK" and a list of results.
std::expected<std::vector<std::optional<double>>, std::string> read_elevation_answer(
    std::string_view body, std::size_t points);

// Time as the client sees it; tests replace both to run without waiting.
struct ElevationPacing {
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
ElevationPacing real_elevation_pacing();

using ElevationResult = std::expected<std::vector<double>, std::string>;

// A cache of heights, loaded from its file at its first use and rewritten after every answered
// batch (never while the file function gives an empty path). Heights the service does not have (null or not a number) are never kept.
// Its lock is held only to read or change the heights, never across a request: the requests
// of all calls go out one at a time under a lock of their own, which a planning run waits
// for outside the plan lock, so plans that need no new heights go on meanwhile.
class ElevationCache {
 public:
  explicit ElevationCache(std::function<std::filesystem::path()> file);

  // One height per point, in point order, or one message.
  ElevationResult fetch(std::span<const LatLon> points, std::string_view dataset,
                        const ElevationPacing& pacing);

 private:
  std::expected<void, std::string> fetch_missing(std::vector<ElevationKey> missing,
                                                 const ElevationPacing& pacing);
  void load();
  void save() const;

  std::vector<ElevationKey> uncached(std::span<const ElevationKey> keys);

  std::function<std::filesystem::path()> file_;
  std::mutex elevation_lock_;  // the heights and the file
  bool loaded_ = false;
  ElevationMap heights_;
  std::mutex request_lock_;    // one call at a time asks the service; guards the failure below
  struct Failure {
    std::chrono::steady_clock::time_point at;
    std::string message;
  };
  std::optional<Failure> last_failure_;
};

// The process-wide cache; its file is "elevation_cache.txt" in app_dir().
ElevationCache& process_elevation_cache();

// Heights through the process-wide cache with real pauses.
ElevationResult fetch_elevations(std::span<const LatLon> points, std::string_view dataset);
