#include "params.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "size_ranges_json.h"
#include "util.h"

namespace {

#define QV_PARAM_COUNT_ONE(key, value) +1
constexpr std::size_t kDecimalCount = 0 QV_PARAM_DECIMALS(QV_PARAM_COUNT_ONE);
constexpr std::size_t kWholeCount = 0 QV_PARAM_WHOLES(QV_PARAM_COUNT_ONE);
constexpr std::size_t kFlagCount = 0 QV_PARAM_FLAGS(QV_PARAM_COUNT_ONE);
constexpr std::size_t kTextCount = 0 QV_PARAM_TEXTS(QV_PARAM_COUNT_ONE);
#undef QV_PARAM_COUNT_ONE

// The request interface and the meta reply depend on these group sizes.
static_assert(kDecimalCount == 59 && kWholeCount == 15 && kFlagCount == 12 && kTextCount == 31);
constexpr std::size_t kFieldCount = kDecimalCount + kWholeCount + kFlagCount + kTextCount;

#define QV_PARAM_DECIMAL_ENTRY(key, value) ParamField{#key, ParamKind::Decimal, &Params::key},
#define QV_PARAM_WHOLE_ENTRY(key, value) ParamField{#key, ParamKind::Whole, &Params::key},
#define QV_PARAM_FLAG_ENTRY(key, value) ParamField{#key, ParamKind::Flag, &Params::key},
#define QV_PARAM_TEXT_ENTRY(key, value) ParamField{#key, ParamKind::Text, &Params::key},
const std::array<ParamField, kFieldCount> kFields{{
    QV_PARAM_DECIMALS(QV_PARAM_DECIMAL_ENTRY)  //
    QV_PARAM_WHOLES(QV_PARAM_WHOLE_ENTRY)      //
    QV_PARAM_FLAGS(QV_PARAM_FLAG_ENTRY)        //
    QV_PARAM_TEXTS(QV_PARAM_TEXT_ENTRY)        //
}};
#undef QV_PARAM_DECIMAL_ENTRY
#undef QV_PARAM_WHOLE_ENTRY
#undef QV_PARAM_FLAG_ENTRY
#undef QV_PARAM_TEXT_ENTRY

// Field indices sorted by key, for a binary-search lookup. Built once; the
// table is constant afterwards, so concurrent readers are safe.
const std::array<std::uint8_t, kFieldCount>& fields_by_key() {
  static const std::array<std::uint8_t, kFieldCount> order = [] {
    std::array<std::uint8_t, kFieldCount> indices{};
    for (std::size_t i = 0; i < kFieldCount; ++i) indices[i] = static_cast<std::uint8_t>(i);
    std::sort(indices.begin(), indices.end(),
              [](std::uint8_t a, std::uint8_t b) { return kFields[a].key < kFields[b].key; });
    return indices;
  }();
  return order;
}

// The table of the range file, built into the program. A file that does not
// read leaves the table empty, and then no size is held to a range: nothing
// stops the build or the start, so the range tests, which read the file
// themselves and plan against each of its rows, are what catch it.
struct RangeTable {
  std::vector<SizeRange> sizes;
  ZoneNumberRange zone_altitude_factor;
};

const RangeTable& range_table() {
  static const RangeTable table = [] {
    RangeTable read;
    const auto parsed = parse_json(kSizeRangesJson);
    if (!parsed || !parsed->is_object()) return read;
    auto number = [](const JsonValue& entry, std::string_view key) -> std::optional<double> {
      const JsonValue* value = entry.find(key);
      if (value == nullptr || !value->is_number()) return std::nullopt;
      return value->number;
    };
    auto flag = [](const JsonValue& entry, std::string_view key) {
      const JsonValue* value = entry.find(key);
      return value != nullptr && value->is_flag() && value->flag;
    };
    auto text = [](const JsonValue& entry, std::string_view key) {
      const JsonValue* value = entry.find(key);
      return value != nullptr && value->is_text() ? value->text : std::string();
    };
    if (const JsonValue* sizes = parsed->find("sizes"); sizes != nullptr && sizes->is_list()) {
      for (const JsonValue& entry : sizes->items) {
        if (!entry.is_object()) continue;
        SizeRange size;
        size.key = text(entry, "key");
        const ParamField* field = find_param_field(size.key);
        if (field == nullptr || !std::holds_alternative<double Params::*>(field->member)) continue;
        size.field = std::get<double Params::*>(field->member);
        size.label = text(entry, "label");
        size.min = number(entry, "min").value_or(0.0);
        size.max = number(entry, "max").value_or(0.0);
        size.automatic = number(entry, "auto");
        if (const JsonValue* types = entry.find("types"); types != nullptr && types->is_list())
          for (const JsonValue& type : types->items)
            if (type.is_text()) size.types.push_back(type.text);
        size.zero_refused = flag(entry, "zero_refused");
        size.lower_kept = flag(entry, "lower_kept");
        size.open_top = flag(entry, "open_top");
        if (std::string unit = text(entry, "unit"); !unit.empty()) size.unit = std::move(unit);
        read.sizes.push_back(std::move(size));
      }
    }
    const JsonValue* zone = parsed->find("zone");
    const JsonValue* factor = zone != nullptr && zone->is_object() ? zone->find("alt_mult") : nullptr;
    if (factor != nullptr && factor->is_object()) {
      read.zone_altitude_factor.label = text(*factor, "label");
      read.zone_altitude_factor.min = number(*factor, "min").value_or(1.0);
      read.zone_altitude_factor.max = number(*factor, "max").value_or(1.0);
    }
    return read;
  }();
  return table;
}

// "Distance to wall (facade_distance)", or the key alone where the panel names no size.
std::string field_name(std::string_view key) {
  std::string text;
  for (const SizeRange& size : range_table().sizes) {
    if (size.key != key) continue;
    text = size.label;
    text += " (";
    text += key;
    text += ')';
  }
  if (text.empty()) text = key;
  return text;
}

// "Distance to wall (facade_distance) is NaN, not a number - set a number."
std::string not_finite_text(std::string_view key, double value) {
  std::string text = field_name(key);
  text += " is ";
  text += std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
  text += ", not a number - set a number.";
  return text;
}

// A value no number can be read from, such as a saved project's "abc":
// "Height (obj_height) is “abc”, not a number - set a number."
std::string not_a_number_text(std::string_view key, const JsonValue& value) {
  std::string text = field_name(key);
  text += " is ";
  text += shown_non_number(value);
  text += ", not a number - set a number.";
  return text;
}

}  // namespace

std::span<const SizeRange> size_ranges() { return range_table().sizes; }

const ZoneNumberRange& zone_altitude_factor_range() { return range_table().zone_altitude_factor; }

std::span<const ParamField> param_fields() { return kFields; }

const ParamField* find_param_field(std::string_view key) {
  const auto& order = fields_by_key();
  const auto it = std::lower_bound(order.begin(), order.end(), key,
                                   [](std::uint8_t index, std::string_view k) { return kFields[index].key < k; });
  if (it == order.end() || kFields[*it].key != key) return nullptr;
  return &kFields[*it];
}

JsonValue param_json_value(const Params& params, const ParamField& field) {
  struct ToJson {
    const Params& p;
    JsonValue operator()(double Params::*m) const { return JsonValue::num(p.*m); }
    JsonValue operator()(std::int64_t Params::*m) const {
      return JsonValue::num(static_cast<double>(p.*m));
    }
    JsonValue operator()(bool Params::*m) const { return JsonValue::boolean(p.*m); }
    JsonValue operator()(std::string Params::*m) const { return JsonValue::str(p.*m); }
  };
  return std::visit(ToJson{params}, field.member);
}

JsonValue params_to_json(const Params& params) {
  JsonValue out = JsonValue::object();
  out.entries.reserve(kFieldCount);
  for (const ParamField& field : kFields)
    out.entries.emplace_back(std::string(field.key), param_json_value(params, field));
  return out;
}

Params default_params() { return Params{}; }

std::expected<void, std::string> set_param(Params& params, std::string_view key,
                                           const JsonValue& value) {
  const ParamField* field = find_param_field(key);
  if (field == nullptr) return {};
  struct Store {
    Params& p;
    const JsonValue& v;
    std::string_view key;
    std::expected<void, std::string> operator()(double Params::*m) const {
      auto converted = coerce_float(v);
      if (!converted) return std::unexpected(not_a_number_text(key, v));
      // No planner reads a size, speed, angle or shutter that is not finite as
      // anything sound: NaN passes every comparison of a range, and every
      // exposure rule divides by the shutter.
      if (!std::isfinite(*converted)) return std::unexpected(not_finite_text(key, *converted));
      p.*m = *converted;
      return {};
    }
    std::expected<void, std::string> operator()(std::int64_t Params::*m) const {
      if (auto number = coerce_float(v); number && !std::isfinite(*number))
        return std::unexpected(not_finite_text(key, *number));
      auto converted = coerce_int(v);
      if (!converted) return std::unexpected(not_a_number_text(key, v));
      p.*m = *converted;
      return {};
    }
    std::expected<void, std::string> operator()(bool Params::*m) const {
      p.*m = coerce_bool(v);
      return {};
    }
    std::expected<void, std::string> operator()(std::string Params::*m) const {
      p.*m = coerce_str(v);
      return {};
    }
  };
  return std::visit(Store{params, value, key}, field->member);
}

std::expected<Params, std::string> params_from_json(const JsonValue* request) {
  Params params = default_params();
  if (request != nullptr && request->is_object()) {
    for (const auto& [key, value] : request->entries) {
      if (value.is_null() || (value.is_text() && value.text.empty())) continue;
      if (auto stored = set_param(params, key, value); !stored)
        return std::unexpected(std::move(stored.error()));
    }
  }
  // Older requests and saved projects still carry these spellings.
  if (params.capture_mode == "interval") params.capture_mode = "distance";
  if (params.crosshatch && params.grid_pattern == "single") params.grid_pattern = "crosshatch";
  return params;
}

Params clone_params(const Params& params) { return params; }

double clamp_overlap(double percent) { return clamp_or_nan(percent, 0.0, 95.0); }
