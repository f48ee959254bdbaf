// Generated Unicode property and case tables used by util (tools/gen_unicode_tables.py).
// Lookups only; the data lives in unicode_tables.cpp.
#pragma once

struct UnicodeCaseMapping {
  char32_t cps[3];
  int count;
};

// Full case mapping of one code point (itself when it has none).
UnicodeCaseMapping unicode_lower(char32_t c);
UnicodeCaseMapping unicode_upper(char32_t c);
bool unicode_is_white_space(char32_t c);
bool unicode_is_cased(char32_t c);
bool unicode_is_case_ignorable(char32_t c);
// Alphabetic, or a number (general category Nd, Nl or No).
bool unicode_is_alphanumeric(char32_t c);
