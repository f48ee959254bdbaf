#include "params.h"

#include <algorithm>
#include <array>
#include <utility>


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

}  // namespace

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

Params clone_params(const Params& params) { return params; }
