// Mission templates: the namespace and the droneInfo and payloadInfo blocks
// taken from a user's own mission file, checked before the mission writer
// puts them in place of its own.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "out.h"
#include "util.h"
#include "zip.h"

namespace {

// The limit is checked on the decoded bytes, so the Base64 text itself may run about a third
// longer, to some 2.67 million characters.
constexpr std::size_t kTemplateMaxBytes = 2'000'000;
constexpr std::uint64_t kTemplateEntryCap = 5'242'880;

// Standard and URL-safe alphabets together; blanks, line breaks and '=' are skipped.
std::optional<std::string> decode_base64_lenient(std::string_view text) {
  std::string out;
  // Four characters carry three bytes; the extra 3 covers a last group that is cut short.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  unsigned have = 0;
  for (const char ch : text) {
    unsigned v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+' || ch == '-') v = 62;
    else if (ch == '/' || ch == '_') v = 63;
    else if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '=') continue;
    else return std::nullopt;
    // Between characters `have` is 0, 2, 4 or 6, the bits still waiting; older bits drift off the
    // top of the unsigned word without harm. For "TQ==", T is 19 and Q is 16, so `acc` is 1232
    // with 12 bits, and 1232 >> 4 gives 77, the letter M.
    acc = (acc << 6) | v;
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((acc >> have) & 0xFF));
    }
  }
  // Bits left over that do not fill a byte are dropped. Text made of skipped characters alone
  // gives an empty string, not a failure.
  return out;
}

bool is_wpml_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Letters, digits, '_', '-', '.' and Unicode white space only.
bool is_plain_wpml_value(std::string_view value) {
  // The loop header has no step: a plain character advances `k` itself, and any other relies on
  // next_utf8_char to move past the whole character.
  for (std::size_t k = 0; k < value.size();) {
    const char c = value[k];
    if (is_wpml_name_char(c) || c == '-' || c == '.') {
      ++k;
      continue;
    }
    if (!is_white_space(next_utf8_char(value, k))) return false;
  }
  return true;
}

std::string_view skip_leading_white_space(std::string_view text) {
  // The trimmed view serves to find where the text starts; the cut is then made on the original,
  // so white space at the end stays. This needs trim_white_space to return a view into the same
  // buffer.
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// The WPML namespace base followed by a version of digits and points only.
bool is_wpml_namespace(std::string_view ns) {
  // The base with nothing after it is refused too, because at least one version character must
  // follow.
  if (ns.size() <= kWpmlNamespaceBase.size() || ns.substr(0, kWpmlNamespaceBase.size()) != kWpmlNamespaceBase)
    return false;
  for (const char c : ns.substr(kWpmlNamespaceBase.size()))
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

void take_block(std::string_view text, std::string_view tag, std::optional<std::string>& field) {
  // The first entry holding a complete block wins. If either tag is missing the field stays empty,
  // so a later entry can still supply it.
  if (field) return;
  const std::string open = "<wpml:" + std::string(tag) + ">";
  const std::string close = "</wpml:" + std::string(tag) + ">";
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return;
  const std::size_t end = text.find(close, start);
  if (end == std::string_view::npos) return;
  field = std::string(text.substr(start, end + close.size() - start));
}

// A finding written for the user starts with a capital; the reader's
// internal ones ("not a zip file") do not.
bool is_sentence(std::string_view text) { return !text.empty() && text.front() >= 'A' && text.front() <= 'Z'; }

}  // namespace

bool is_flat_wpml_block(std::string_view block, std::string_view tag) {
  const std::string open = "<wpml:" + std::string(tag) + ">";
  const std::string close = "</wpml:" + std::string(tag) + ">";
  // The size test comes first so that the two tags cannot overlap and the subtraction below cannot
  // wrap around. Both tags are part of the block, just as take_block stores it.
  if (block.size() < open.size() + close.size() || block.substr(0, open.size()) != open ||
      !block.ends_with(close))
    return false;
  std::string_view rest = trim_white_space(block.substr(open.size(), block.size() - open.size() - close.size()));
  // One child element is consumed per pass, and a block without children passes. Attributes fail
  // the name test, and a nested element fails the value test because '<' is not a plain value
  // character.
  while (!rest.empty()) {
    if (rest.size() < 6 || rest.substr(0, 6) != "<wpml:") return false;
    const std::size_t gt = rest.find('>', 6);
    if (gt == std::string_view::npos) return false;
    const std::string_view name = rest.substr(6, gt - 6);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_wpml_name_char)) return false;
    const std::string end_tag = "</wpml:" + std::string(name) + ">";
    const std::size_t end = rest.find(end_tag, gt + 1);
    if (end == std::string_view::npos) return false;
    if (!is_plain_wpml_value(rest.substr(gt + 1, end - gt - 1))) return false;
    rest = skip_leading_white_space(rest.substr(end + end_tag.size()));
  }
  return true;
}

std::expected<MissionTemplate, std::string> read_template_kmz(std::string_view archive) {
  auto entries = read_zip(archive, kTemplateEntryCap);
  if (!entries) return std::unexpected(entries.error());
  MissionTemplate found;
  // The three parts are filled independently, so they may come from different entries of the
  // archive.
  for (const ZipEntry& entry : *entries) {
    if (!entry.name.ends_with(".kml") && !entry.name.ends_with(".wpml")) continue;
    const std::string text = decode_utf8_lossy(entry.data);
    if (!found.ns) {
      constexpr std::string_view kAttribute = "xmlns:wpml=\"";
      const std::size_t at = text.find(kAttribute);
      if (at != std::string::npos) {
        const std::size_t begin = at + kAttribute.size();
        const std::size_t quote = text.find('"', begin);
        if (quote != std::string::npos) found.ns = text.substr(begin, quote - begin);
      }
    }
    take_block(text, "droneInfo", found.drone_info);
    take_block(text, "payloadInfo", found.payload_info);
  }
  // An archive with none of the three parts is still a success, with all fields empty.
  return found;
}

MissionTemplate validate_mission_template(MissionTemplate raw) {
  // Each part is judged alone: one that fails is dropped while the others stay, and no error is
  // reported.
  if (raw.ns && !is_wpml_namespace(*raw.ns)) raw.ns.reset();
  if (raw.drone_info && !is_flat_wpml_block(*raw.drone_info, "droneInfo")) raw.drone_info.reset();
  if (raw.payload_info && !is_flat_wpml_block(*raw.payload_info, "payloadInfo")) raw.payload_info.reset();
  return raw;
}

std::expected<MissionTemplate, std::string> decode_mission_template(const std::optional<std::string>& text) {
  // No text means no template was given, which is a valid, empty result and not an error.
  if (!text || text->empty()) return MissionTemplate{};
  auto bytes = decode_base64_lenient(*text);
  if (!bytes) return std::unexpected("The template file could not be read.");
  if (bytes->size() > kTemplateMaxBytes) return std::unexpected("The template file is too large.");
  auto raw = read_template_kmz(*bytes);
  // The archive reader's own sentences say what to do; its bare findings do not.
  if (!raw)
    return std::unexpected(is_sentence(raw.error()) ? raw.error() : "The template file could not be read.");
  return validate_mission_template(std::move(*raw));
}

MissionTemplate clone_mission_template(const MissionTemplate& source) { return source; }
