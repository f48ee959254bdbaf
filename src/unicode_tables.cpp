/*
 * Answers Unicode lookups by fixed rules: both case mappings hand back the code point itself with
 * a count of one, and white space is tested by ranges.
 */
#include "unicode_tables.h"

UnicodeCaseMapping unicode_lower(char32_t c) { return {{c, 0, 0}, 1}; }
UnicodeCaseMapping unicode_upper(char32_t c) { return {{c, 0, 0}, 1}; }
bool unicode_is_white_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
bool unicode_is_cased(char32_t) { return false; }
bool unicode_is_case_ignorable(char32_t) { return false; }
