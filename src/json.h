// The one JSON value of the system, its reader and its two writers.
// Objects keep insertion order and unique keys; lookups are linear scans.
// Nothing here is shared between threads, locks anything or does I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class JsonKind : std::uint8_t { Null, Flag, Number, Text, List, Object };

struct JsonValue;
using JsonItems = std::vector<JsonValue>;
using JsonEntry = std::pair<std::string, JsonValue>;
using JsonEntries = std::vector<JsonEntry>;

// A tagged value. Only the member that matches `kind` is meaningful; the
// others stay empty so a value costs little beyond its payload.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool flag = false;
  double number = 0.0;
  std::string text;
  JsonItems items;
  JsonEntries entries;

  static JsonValue null() { return {}; }
  static JsonValue boolean(bool b) {
    JsonValue v;
    v.kind = JsonKind::Flag;
    v.flag = b;
    return v;
  }
  static JsonValue num(double d) {
    JsonValue v;
    v.kind = JsonKind::Number;
    v.number = d;
    return v;
  }
  static JsonValue str(std::string s) {
    JsonValue v;
    v.kind = JsonKind::Text;
    v.text = std::move(s);
    return v;
  }
  static JsonValue list(JsonItems xs = {}) {
    JsonValue v;
    v.kind = JsonKind::List;
    v.items = std::move(xs);
    return v;
  }
  static JsonValue object(JsonEntries es = {}) {
    JsonValue v;
    v.kind = JsonKind::Object;
    v.entries = std::move(es);
    return v;
  }

  bool is_null() const { return kind == JsonKind::Null; }
  bool is_flag() const { return kind == JsonKind::Flag; }
  bool is_number() const { return kind == JsonKind::Number; }
  bool is_text() const { return kind == JsonKind::Text; }
  bool is_list() const { return kind == JsonKind::List; }
  bool is_object() const { return kind == JsonKind::Object; }

  // Object lookup by exact key bytes; nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
};

std::expected<JsonValue, std::string> parse_json(std::string_view text);

void write_json_compact(const JsonValue& value, std::string& out);
void write_json_pretty(const JsonValue& value, std::string& out, int depth = 0);
void write_json_string(std::string_view text, std::string& out);
// One number as the compact writer writes it (not finite: null); for callers
// that stream a document without building the tree.
void write_json_number(double x, std::string& out);
std::string to_json_compact(const JsonValue& value);  // convenience: a fresh string

// Replaces an existing key in place or appends; a non-object target is left alone.
void json_set_key(JsonValue& target, std::string_view key, JsonValue value);

JsonValue clone_json_value(const JsonValue& value);
JsonItems clone_json_items(const JsonItems& items);
JsonEntries clone_json_entries(const JsonEntries& entries);

JsonValue json_string(std::string_view text);
JsonValue json_string_array(std::vector<std::string> texts);
