#include "json.h"

const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != JsonKind::Object) return nullptr;
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(key));
}

void json_set_key(JsonValue& target, std::string_view key, JsonValue value) {
  if (target.kind != JsonKind::Object) return;
  if (JsonValue* existing = target.find(key)) {
    *existing = std::move(value);
    return;
  }
  target.entries.emplace_back(std::string(key), std::move(value));
}

JsonValue clone_json_value(const JsonValue& value) { return value; }
JsonItems clone_json_items(const JsonItems& items) { return items; }
JsonEntries clone_json_entries(const JsonEntries& entries) { return entries; }

JsonValue json_string(std::string_view text) { return JsonValue::str(std::string(text)); }

JsonValue json_string_array(std::vector<std::string> texts) {
  JsonValue list = JsonValue::list();
  list.items.reserve(texts.size());
  for (auto& t : texts) list.items.push_back(JsonValue::str(std::move(t)));
  return list;
}
