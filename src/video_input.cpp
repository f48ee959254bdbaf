// Video shot input: the key points and points of interest read from the
// request, each number checked finite, with a message naming the point.
#include "video.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "util.h"
#include "video_common.h"

namespace {

// The number is the point's place in the list counted from 1, as read_video_points and
// read_video_pois pass i + 1, so the first point reads as "Video waypoint 1".
std::string not_finite_message(std::string_view what, std::size_t number, std::string_view field) {
  return concat({what, " ", std::to_string(number), " has a ", field,
                 " that is not a finite number - enter a number or place the point again."});
}

// Takes the value itself as well, so the message can show the user what was entered in place of a
// number.
std::string not_a_number_message(std::string_view what, std::size_t number, std::string_view field,
                                 const JsonValue& value) {
  return concat({what, " ", std::to_string(number), " has a ", field, " that is ", shown_non_number(value),
                 ", not a number - enter a number or place the point again."});
}

std::string missing_key_message(std::string_view what, std::size_t number, std::string_view field) {
  return concat({what, " ", std::to_string(number), " has no ", field, " - place the point again."});
}

// Empty text stands for an empty list. Text that does not parse, or parses to something other than
// a list, also gives no items instead of an error, so the callers then return an empty vector as a
// success.
JsonItems parse_list_text(const std::string& text) {
  auto parsed = parse_outside_json(text.empty() ? std::string_view("[]") : std::string_view(text));
  if (!parsed || !parsed->is_list()) return {};
  return std::move(parsed->items);
}

// Reads one required or optional coordinate-like number; refuses NaN and
// infinities, which would poison every later stage.
std::expected<double, std::string> read_finite(const JsonValue& value, std::string_view what,
                                               std::size_t number, std::string_view field) {
  // Conversion comes first because it can succeed and still yield NaN or an infinity; the two
  // failures get different messages.
  auto converted = coerce_float(value);
  if (!converted) return std::unexpected(not_a_number_message(what, number, field, value));
  if (!std::isfinite(*converted)) return std::unexpected(not_finite_message(what, number, field));
  return *converted;
}

// Reads the fields in a fixed order and returns at the first bad one, so a point with several
// faults reports one at a time. Latitude and longitude are required; height, heading, pitch and
// POI number keep the defaults of VideoPoint when their key is absent.
std::expected<VideoPoint, std::string> read_one_point(const JsonValue& item, std::size_t number) {
  constexpr std::string_view kWhat = "Video waypoint";
  VideoPoint point;
  // An item that is not an object gives null here and is reported as having no latitude. Past this
  // return the item is known to be an object, which the plain item.find calls below depend on.
  const JsonValue* lat = item.is_object() ? item.find("lat") : nullptr;
  if (!lat) return std::unexpected(missing_key_message(kWhat, number, "latitude"));
  auto value = read_finite(*lat, kWhat, number, "latitude");
  if (!value) return std::unexpected(value.error());
  point.lat = *value;

  const JsonValue* lon = item.find("lon");
  if (!lon) return std::unexpected(missing_key_message(kWhat, number, "longitude"));
  value = read_finite(*lon, kWhat, number, "longitude");
  if (!value) return std::unexpected(value.error());
  point.lon = *value;

  if (const JsonValue* alt = item.find("alt")) {
    value = read_finite(*alt, kWhat, number, "height");
    if (!value) return std::unexpected(value.error());
    point.alt = *value;
  }

  // A missing speed, or one that counts as false such as 0, reads as 0. Dereferencing
  // item.find("speed") in the error branch is valid because json_truthy_number fails only when the
  // key is present.
  value = json_truthy_number(item, "speed");
  if (!value) return std::unexpected(not_a_number_message(kWhat, number, "speed", *item.find("speed")));
  // json_truthy_number does not test for finite values, so the speed is tested here.
  if (!std::isfinite(*value)) return std::unexpected(not_finite_message(kWhat, number, "speed"));
  point.speed = *value;

  point.yaw_mode = json_string_or(item, "yaw_mode", "path");
  if (const JsonValue* yaw = item.find("yaw")) {
    value = read_finite(*yaw, kWhat, number, "heading");
    if (!value) return std::unexpected(value.error());
    point.yaw = *value;
  }

  point.pitch_mode = json_string_or(item, "pitch_mode", "angle");
  if (const JsonValue* pitch = item.find("pitch")) {
    value = read_finite(*pitch, kWhat, number, "gimbal pitch");
    if (!value) return std::unexpected(value.error());
    point.pitch = *value;
  }

  // Only the conversion to a whole number happens here. Whether the number matches a POI in the
  // list is settled later by point_poi in the look stage, which fits it to the list's size.
  if (const JsonValue* poi = item.find("poi")) {
    value = coerce_float(*poi);
    if (!value) return std::unexpected(not_a_number_message(kWhat, number, "POI number", *poi));
    point.poi = saturate_to_int64(*value);
  }

  // As with the speed, a missing hold reads as 0, which the timeline and keyframe code take as no
  // hover.
  value = json_truthy_number(item, "hold");
  if (!value) return std::unexpected(not_a_number_message(kWhat, number, "hold time", *item.find("hold")));
  point.hold = *value;
  return point;
}

// Same scheme as read_one_point: the first bad field ends the read, latitude and longitude are
// required, and a missing height keeps the default of VideoPoi.
std::expected<VideoPoi, std::string> read_one_poi(const JsonValue& item, std::size_t number) {
  constexpr std::string_view kWhat = "POI";
  VideoPoi poi;
  const JsonValue* lat = item.is_object() ? item.find("lat") : nullptr;
  if (!lat) return std::unexpected(missing_key_message(kWhat, number, "latitude"));
  auto value = read_finite(*lat, kWhat, number, "latitude");
  if (!value) return std::unexpected(value.error());
  poi.lat = *value;
  const JsonValue* lon = item.find("lon");
  if (!lon) return std::unexpected(missing_key_message(kWhat, number, "longitude"));
  value = read_finite(*lon, kWhat, number, "longitude");
  if (!value) return std::unexpected(value.error());
  poi.lon = *value;
  if (const JsonValue* alt = item.find("alt")) {
    value = read_finite(*alt, kWhat, number, "height");
    if (!value) return std::unexpected(value.error());
    poi.alt = *value;
  }
  return poi;
}

}  // namespace

// ---------------------------------------------------------------------------
// Input

std::expected<double, std::string> json_truthy_number(const JsonValue& value, std::string_view key) {
  // A missing key, a value that counts as false and a non-object all give 0. An error can come
  // only from a value that is present, which is what lets callers look the key up again for their
  // message.
  const JsonValue* entry = value.is_object() ? value.find(key) : nullptr;
  if (!entry || !json_truthy(*entry)) return 0.0;
  return coerce_float(*entry);
}

// The fallback covers a missing key only. A key that is present but holds something other than
// text gives an empty string, which matches no mode name: video_heading then follows the path and
// video_pitch uses the point's own pitch.
std::string json_string_or(const JsonValue& value, std::string_view key, std::string_view fallback) {
  const JsonValue* entry = value.is_object() ? value.find(key) : nullptr;
  if (!entry) return std::string(fallback);
  if (entry->is_text()) return entry->text;
  return {};
}

// All or nothing: one bad point discards the points read so far and returns its message. An empty
// list is a success, so a caller that needs a minimum number of points has to check for it.
std::expected<std::vector<VideoPoint>, std::string> read_video_points(const Params& params) {
  const JsonItems items = parse_list_text(params.vpts);
  std::vector<VideoPoint> points;
  points.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto point = read_one_point(items[i], i + 1);
    if (!point) return std::unexpected(point.error());
    points.push_back(std::move(*point));
  }
  return points;
}

// Works like read_video_points on the POI list, with its own numbering from 1.
std::expected<std::vector<VideoPoi>, std::string> read_video_pois(const Params& params) {
  const JsonItems items = parse_list_text(params.vpois);
  std::vector<VideoPoi> pois;
  pois.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto poi = read_one_poi(items[i], i + 1);
    if (!poi) return std::unexpected(poi.error());
    pois.push_back(*poi);
  }
  return pois;
}

