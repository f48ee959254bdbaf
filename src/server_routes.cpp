// Data routes of the web API: the plan and export helpers, the KML/KMZ
// import, the zone lookup and gap check, and the place search and weather
// through curl with their reply cache.
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "export.h"
#include "fetch.h"
#include "out.h"
#include "planner.h"
#include "server.h"
#include "util.h"
#include "xml.h"
#include "zones.h"

// ---------------------------------------------------------------------------
// Plan and export helpers

bool terrain_preview_flag(const JsonValue& request) {
  const JsonValue* value = request.find("terrain_preview");
  return value != nullptr && json_truthy(*value);
}

std::string export_base_name(std::string_view name) {
  constexpr std::size_t kBaseNameLimit = 60;
  std::string base;
  base.reserve(name.size());
  bool in_run = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    const char32_t c = next_utf8_char(name, pos);
    if (c == '_' || c == '-' || is_alphanumeric(c)) {
      base.append(name.substr(start, pos - start));
      in_run = false;
    } else if (!in_run) {
      base += '_';
      in_run = true;
    }
  }
  base.resize(utf8_prefix(base, kBaseNameLimit).size());
  return base.empty() ? std::string("survey") : base;
}

std::string export_content_disposition(std::string_view base) {
  const std::string file_name = std::string(base) + ".zip";
  std::string value = "attachment; filename=";
  std::string fallback;
  for (std::size_t pos = 0; pos < file_name.size();) {
    const std::size_t start = pos;
    const char32_t c = next_utf8_char(file_name, pos);
    if (c < 0x80) fallback.append(file_name, start, pos - start);
    else fallback += '_';
  }
  if (fallback == file_name) return value + file_name;
  return value + fallback + "; filename*=UTF-8''" + percent_encode(file_name);
}

HttpResponse handle_plan(std::string_view body) {
  const auto read = read_request_json(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  const bool terrain = terrain_preview_flag(request);
  // The lock covers planning only: the plan is a value once it returns.
  auto plan = [&] {
    const PlanLockHold planning;
    return plan_from_request(pilot_planning_steps(), request, terrain);
  }();
  if (!plan) return error_response(plan.error());
  std::string answer;
  write_plan_json(*plan, answer);
  return json_response_from_text(std::move(answer));
}

namespace {

// "2026-12-15 14:00": the only form of an hour the page sends.
bool is_forecast_hour(std::string_view text) {
  constexpr std::string_view kForm = "dddd-dd-dd dd:dd";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i)
    if (kForm[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kForm[i]) return false;
  return true;
}

// A forecast figure the page sent, when it is a plain number in range.
std::optional<double> forecast_figure(const JsonValue& forecast, std::string_view key, double most) {
  const JsonValue* value = forecast.find(key);
  if (value == nullptr || !value->is_number() || !(value->number >= 0.0) || !(value->number <= most)) return std::nullopt;
  return value->number;
}

}  // namespace

std::optional<std::string> forecast_export_warning(const JsonValue& request) {
  const JsonValue* forecast = request.find("forecast");
  if (forecast == nullptr || !forecast->is_object()) return std::nullopt;
  const JsonValue* rating = forecast->find("rating");
  const JsonValue* hour = forecast->find("hour");
  if (rating == nullptr || !rating->is_text() || hour == nullptr || !hour->is_text()) return std::nullopt;
  const bool no_go = rating->text == "bad";
  if (!no_go && rating->text != "warn") return std::nullopt;
  // Only the page's own forms pass, so no text of the request reaches the files.
  if (!is_forecast_hour(hour->text)) return std::nullopt;
  const JsonValue* dark = forecast->find("dark");
  const bool after_dusk = !no_go && dark != nullptr && dark->is_flag() && dark->flag;

  std::string text = "Forecast for ";
  text += hour->text.str();
  text += no_go ? ": do not fly" : after_dusk ? ": caution, after dusk" : ": caution";
  std::string figures;
  auto add = [&](std::string_view label, std::optional<double> value, std::string_view unit, int decimals) {
    if (!value) return;
    figures += figures.empty() ? " - " : ", ";
    figures += label;
    append_fixed(figures, *value, decimals);
    figures += unit;
  };
  add("wind ", forecast_figure(*forecast, "wind", 200.0), " m/s at 120 m", 1);
  add("gusts ", forecast_figure(*forecast, "gust", 200.0), " m/s", 1);
  add("rain chance ", forecast_figure(*forecast, "rain", 100.0), " %", 0);
  text += figures;
  if (no_go) text += "; wait for a calmer hour or fly another day.";
  else if (after_dusk) text += "; night flying rules apply - fly in daylight or follow them.";
  else text += "; check the wind on site and keep a larger battery reserve.";
  return text;
}

HttpResponse handle_export(std::string_view body) {
  const auto read = read_request_json(body);
  if (!read) return read.error();
  const JsonValue& request = *read;
  std::optional<std::string> template_text;
  if (const JsonValue* text = request.find("template"); text && text->is_text()) template_text = text->text;
  // A bad template is answered before the lock, so it never waits for a planning run.
  const auto mission_template = decode_mission_template(template_text);
  if (!mission_template) return error_response(mission_template.error());
  const JsonValue* name = request.find("name");
  const std::string base = export_base_name(name && name->is_text() ? std::string_view(name->text) : "survey");

  auto plan = [&] {
    const PlanLockHold planning;
    return plan_from_request(pilot_planning_steps(), request, true);
  }();
  if (!plan) return error_response(plan.error());
  // The pilot reads the summary on site: the forecast the page warned of comes first.
  if (auto forecast = forecast_export_warning(request))
    plan->warnings.insert(plan->warnings.begin(), std::move(*forecast));
  if (plan->mission_type == "grid") count_coverage(*plan);  // the summary shows the coverage figures
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto bundle = build_export_bundle(*plan, base, *mission_template, now_ms);
  if (!bundle) return error_response(bundle.error());
  HttpResponse reply;
  reply.content_type = "application/zip";
  reply.body = std::move(*bundle);
  return add_response_header(std::move(reply), "Content-Disposition", export_content_disposition(base));
}

// ---------------------------------------------------------------------------
// Import of an outline from a KML or KMZ upload

namespace {

constexpr std::size_t kImportFileLimit = 3'000'000;

}  // namespace

HttpResponse handle_import(const HttpRequest& request) {
  const auto file = first_form_part(request);
  if (!file) return error_response("No file received.");
  if (file->content.size() > kImportFileLimit) return error_response("That file is too large.");
  auto shape = import_kml_shape(file->file_name, file->content);
  if (!shape) {
    constexpr std::string_view kNoShape = "No polygon or line found in the KML.";
    return error_response(shape.error() == kNoShape ? kNoShape
                                                    : "That file could not be read as KML / KMZ.");
  }
  if (shape->points.size() > kOutlinePointLimit)
    return error_response(outline_point_limit_error(shape->points.size()));
  JsonItems points;
  points.reserve(shape->points.size());
  for (const auto& [lat, lon] : shape->points)
    points.push_back(JsonValue::list({JsonValue::num(lat), JsonValue::num(lon)}));
  return json_response(JsonValue::object({
      {"kind", json_string(shape->kind)},
      {"pts", JsonValue::list(std::move(points))},
  }));
}

// ---------------------------------------------------------------------------
// Zone lookup and gap check

namespace {

// Identical look-ups in flight share one call: the first asks the service,
// the others wait for its reply instead of asking again.
class SharedCalls {
 public:
  HttpResponse run(const std::string& key, const std::function<HttpResponse()>& call) {
    std::promise<HttpResponse> promise;
    std::shared_future<HttpResponse> shared;
    bool first = false;
    {
      std::lock_guard guard(lock_);
      const auto running = calls_.find(key);
      if (running != calls_.end()) {
        shared = running->second;
      } else {
        shared = promise.get_future().share();
        calls_.emplace(key, shared);
        first = true;
      }
    }
    if (!first) return shared.get();
    try {
      HttpResponse reply = call();
      finish(key);
      promise.set_value(reply);
      return reply;
    } catch (...) {
      finish(key);
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  void finish(const std::string& key) {
    std::lock_guard guard(lock_);
    calls_.erase(key);
  }

  std::mutex lock_;
  std::map<std::string, std::shared_future<HttpResponse>, std::less<>> calls_;
};

SharedCalls& shared_lookups() {
  static SharedCalls calls;
  return calls;
}

}  // namespace

HttpResponse handle_osm_zones(std::string_view body) {
  const auto read = read_request_json(body);
  if (!read) return read.error();
  return shared_lookups().run("zones:" + std::string(body), [&] {
    const auto zones = look_up_osm_zones(*read);
    if (!zones) return error_response(zones.error());
    return json_response(*zones);
  });
}

HttpResponse handle_gap_analysis(std::string_view body) {
  const auto read = read_request_json(body);
  if (!read) return read.error();
  const auto gaps = analyse_coverage_gaps(*read);
  if (!gaps) return error_response(gaps.error());
  return json_response(*gaps);
}

// ---------------------------------------------------------------------------
// Place search and weather

namespace {

constexpr std::int64_t kGeocodeMaxAge = 604'800;  // a week
constexpr std::int64_t kWeatherMaxAge = 900;      // a quarter of an hour
constexpr std::size_t kSearchTextLimit = 200;
constexpr std::string_view kGeocoderBase = "https://nominatim.openstreetmap.org/search";
constexpr std::string_view kWeatherBase = "https://api.open-meteo.com/v1/forecast";
constexpr std::string_view kHourlyVariables =
    "wind_speed_10m,wind_speed_120m,wind_direction_10m,wind_direction_120m,wind_gusts_10m,cloud_cover,"
    "precipitation_probability,temperature_2m";

std::string first_query_value(const QueryPairs& query, std::string_view name, bool& found) {
  for (const auto& [key, value] : query)
    if (key == name) {
      found = true;
      return value;
    }
  found = false;
  return {};
}

HttpResponse status_error(std::uint16_t status, std::string_view message) {
  return json_response_with_status(status, JsonValue::object({{"error", json_string(message)}}));
}

// The coordinate rounded to 2 decimals, or none when it is no number or out of range.
std::optional<double> read_coordinate(const QueryPairs& query, std::string_view name, double limit) {
  bool found = false;
  const std::string text = first_query_value(query, name, found);
  double value = 0.0;
  if (!found || !parse_double(text, value)) return std::nullopt;
  value = round_to_decimals(value, 2);
  // NaN fails both comparisons and so is refused with the infinities.
  if (!(value >= -limit && value <= limit)) return std::nullopt;
  return value;
}

}  // namespace

HttpResponse lookup_unreachable(std::string_view message) { return status_error(502, message); }

LookupCache::LookupCache(Clock now) : now_(std::move(now)) {}

std::optional<std::string> LookupCache::get_cached_text(std::string_view key, std::int64_t max_age_s) {
  const auto now = now_();
  std::lock_guard guard(lock_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const auto& entry = found->second;
  // A clock that reads earlier than the stored time keeps the entry fresh.
  if (now < entry.stored) return entry.text;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored).count();
  if (elapsed < max_age_s) return entry.text;
  return std::nullopt;
}

void LookupCache::put_cached_text(std::string_view key, std::string text) {
  const auto now = now_();
  std::lock_guard guard(lock_);
  auto found = entries_.find(key);
  if (found == entries_.end()) entries_.emplace(std::string(key), Entry{now, std::move(text)});
  else found->second = Entry{now, std::move(text)};
}

LookupCache& lookup_cache() {
  static LookupCache cache;
  return cache;
}

std::string get_weather_base_url() { return std::string(kWeatherBase); }

std::expected<std::string, std::string> validate_json_text(std::string text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  // Marker brackets may come as JSON escapes, which only the decoded texts show;
  // an answer without any is passed on as the service wrote it.
  if (unmark_texts(*parsed)) return to_json_compact(*parsed);
  return text;
}

HttpResponse handle_geocode(const QueryPairs& query, LookupCache& cache) {
  bool found = false;
  const std::string raw = first_query_value(query, "q", found);
  const std::string search(utf8_prefix(trim_white_space(raw), kSearchTextLimit));
  // At most one character: the prefix of one character is all of it.
  if (utf8_prefix(search, 1).size() == search.size())
    return status_error(400, "Type at least two characters.");
  const std::string key = "geo:" + to_lower_full(search);
  if (auto hit = cache.get_cached_text(key, kGeocodeMaxAge)) return json_response_from_text(std::move(*hit));

  return shared_lookups().run(key, [&] {
    const std::string base = unicode_env("QV_GEOCODER_URL").value_or(std::string(kGeocoderBase));
    auto answer = validate_json_text(curl_get(base + "?format=json&limit=1&q=" + percent_encode(search))
                                         .value_or(std::string()));
    // An empty answer is no JSON either, so a failed fetch ends here too; the
    // service answers a list of places, anything else is no answer (and is not kept).
    if (!answer || !parse_json(*answer)->is_list()) return lookup_unreachable(kPlaceSearchUnreachable);
    cache.put_cached_text(key, *answer);
    return json_response_from_text(std::move(*answer));
  });
}

HttpResponse handle_weather(const QueryPairs& query, LookupCache& cache) {
  const auto lat = read_coordinate(query, "lat", 85.0);
  const auto lon = read_coordinate(query, "lon", 180.0);
  if (!lat || !lon) return status_error(400, "Bad coordinates.");
  const std::string lat_text = format_fixed_signed(*lat, 2);
  const std::string lon_text = format_fixed_signed(*lon, 2);
  const std::string key = "wx:" + lat_text + ":" + lon_text;
  if (auto hit = cache.get_cached_text(key, kWeatherMaxAge)) return json_response_from_text(std::move(*hit));

  return shared_lookups().run(key, [&] {
    const std::string base = unicode_env("QV_OPENMETEO_URL").value_or(get_weather_base_url());
    const std::string address = base + "?latitude=" + lat_text + "&longitude=" + lon_text + "&hourly=" +
                                std::string(kHourlyVariables) +
                                "&wind_speed_unit=ms&forecast_days=2&timezone=auto";
    auto answer = validate_json_text(curl_get(address).value_or(std::string()));
    if (!answer) return lookup_unreachable(kWeatherUnreachable);
    cache.put_cached_text(key, *answer);
    return json_response_from_text(std::move(*answer));
  });
}
