// Unicode text of util.h: UTF-8 repair and decoding, trimming and full case
// mapping from the generated tables.
#include "util.h"

#include "unicode_tables.h"

// ---------------------------------------------------------------------------
// Unicode text

namespace {

// Lies above the last code point, 0x10FFFF, so a decoded character can't be mistaken for it.
constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one well-formed UTF-8 sequence at text[i]; returns its code point
// and length, or kBad with the length of the maximal ill-formed subpart
// (at least 1), as in the W3C/Unicode "replacement per maximal subpart" rule.
char32_t decode_one(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c0 = b(i);
  len = 1;
  if (c0 < 0x80) return c0;
  int need = 0;
  char32_t cp = 0;
  // The second byte has a narrower range after some lead bytes: E0 and F0 would otherwise allow
  // overlong forms, ED surrogates, and F4 values above 0x10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // len counts only accepted bytes, so the byte that breaks a sequence is decoded anew: E2 82 41
  // gives kBad with length 2, then the letter A. For E2 80 93, cp grows from 0x2 to 0x80 to
  // 0x2013.
  for (int k = 0; k < need; ++k) {
    const std::size_t at = i + 1 + static_cast<std::size_t>(k);
    if (at >= text.size()) return kBad;
    const unsigned char c = b(at);
    if (c < lo || c > hi) return kBad;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    ++len;
  }
  return cp;
}

// Spreads the bits over one to four bytes; 0x3C2 becomes CF 82. The value isn't checked, so it
// must be a valid code point.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    const char32_t cp = decode_one(bytes, i, len);
    if (cp == kBad) {
      // U+FFFD takes three bytes, so the result can outgrow the reserve: 41 FF 42 becomes five
      // bytes.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + i, len);
    }
    i += len;
  }
  return out;
}

// pos must lie inside the text. It moves by at least one byte even on ill-formed input, so loops
// built on it end. A U+FFFD in the text and an ill-formed part look the same to the caller.
char32_t next_utf8_char(std::string_view text, std::size_t& pos) {
  std::size_t len = 1;
  const char32_t cp = decode_one(text, pos, len);
  pos += len;
  return cp == kBad ? U'\uFFFD' : cp;
}

// Counts decoded characters, an ill-formed part as one. The result is a view into text and lives
// no longer than its bytes.
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_utf8_char(text, pos);
  return text.substr(0, pos);
}

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    next_utf8_char(text, next);
    // A character that crosses the limit is left out whole: a one-byte and then a three-byte
    // character with a limit of 3 give one byte.
    if (next > bytes) break;
    pos = next;
  }
  return text.substr(0, pos);
}

bool is_alphanumeric(char32_t c) { return unicode_is_alphanumeric(c); }

bool is_white_space(char32_t c) { return unicode_is_white_space(c); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    const char32_t cp = decode_one(text, begin, len);
    if (cp == kBad || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len = 1;
    const char32_t cp = decode_one(text, start, len);
    // The sequence must finish exactly at end, as C2 A0 does for a trailing no-break space;
    // otherwise the tail is ill-formed and is kept.
    if (cp == kBad || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Bytes from 0x80 up fall outside A to Z whether char is signed or not, so multi-byte
    // characters pass unchanged.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

namespace {

void append_mapping(std::string& out, const UnicodeCaseMapping& m) {
  for (int k = 0; k < m.count; ++k) append_utf8(out, m.cps[k]);
}

// Final_Sigma: a capital sigma preceded by a cased letter (case-ignorable
// characters in between) and not followed by one lower-cases to "ς".
bool sigma_is_final(std::string_view text, std::size_t at, std::size_t len) {
  bool cased_before = false;
  std::size_t i = at;
  // Walks back one character at a time. The nearest one that isn't case-ignorable settles the
  // question, and ill-formed bytes end the walk as if the text began there.
  while (i > 0) {
    std::size_t start = i - 1;
    while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t l = 1;
    char32_t cp = decode_one(text, start, l);
    if (cp == kBad || start + l != i) {
      start = i - 1;
      cp = kBad;
    }
    if (cp == kBad) break;
    if (!unicode_is_case_ignorable(cp)) {
      cased_before = unicode_is_cased(cp);
      break;
    }
    i = start;
  }
  if (!cased_before) return false;
  std::size_t j = at + len;
  while (j < text.size()) {
    std::size_t l = 1;
    const char32_t cp = decode_one(text, j, l);
    // Ill-formed bytes, like the end of the text, count as no letter following.
    if (cp == kBad) return true;
    if (!unicode_is_case_ignorable(cp)) return !unicode_is_cased(cp);
    j += l;
  }
  return true;
}

std::string map_case(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      char ch = static_cast<char>(c);
      if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      out += ch;
      ++i;
      continue;
    }
    std::size_t len = 1;
    const char32_t cp = decode_one(text, i, len);
    if (cp == kBad) {
      // Ill-formed bytes are copied as they stand, whereas decode_utf8_lossy replaces them.
      out.append(text.data() + i, len);
    } else if (!upper && cp == 0x03A3) {
      // Which small sigma is right depends on the neighbours, so this is settled without the
      // one-character mapping.
      append_utf8(out, sigma_is_final(text, i, len) ? 0x03C2 : 0x03C3);
    } else {
      const UnicodeCaseMapping m = upper ? unicode_upper(cp) : unicode_lower(cp);
      append_mapping(out, m);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return map_case(text, false); }

std::string to_upper_full(std::string_view text) { return map_case(text, true); }

std::string capitalize_first(std::string_view s) {
  if (s.empty()) return {};
  std::size_t len = 1;
  // Only the length is used; it keeps a multi-byte first character whole. The rest is lower-cased,
  // so hELLO becomes Hello.
  decode_one(s, 0, len);
  std::string out = to_upper_full(s.substr(0, len));
  out += to_lower_full(s.substr(len));
  return out;
}
