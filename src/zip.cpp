#include "zip.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "util.h"

namespace {

// ---- little-endian fields ----------------------------------------------------

void put16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}

std::uint32_t get16(std::string_view s, std::uint64_t off) {
  return static_cast<unsigned char>(s[off]) | (static_cast<unsigned char>(s[off + 1]) << 8);
}

std::uint32_t get32(std::string_view s, std::uint64_t off) {
  return get16(s, off) | (get16(s, off + 2) << 16);
}

// True when [off, off + len) lies inside n bytes; no sum can wrap.
bool fits(std::uint64_t off, std::uint64_t len, std::uint64_t n) { return off <= n && len <= n - off; }

constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint16_t kEntryDate = 0x5A21;  // 2025-01-01, so archives never depend on the clock

// ---- CRC-32 --------------------------------------------------------------------

// Slicing by 16: table k holds the CRC of a byte followed by k zero bytes, so
// sixteen bytes fold in with sixteen independent look-ups. Built at compile time.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 16; ++k)
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

inline std::uint32_t load_le32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(unsigned char* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// ---- fixed Huffman codes -------------------------------------------------------

unsigned reverse_bits(unsigned code, unsigned length) {
  unsigned r = 0;
  for (unsigned i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
  return r;
}

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                         33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Bits ready to send (already reversed for the LSB-first stream) and their count.
struct Code {
  std::uint32_t bits;
  std::uint32_t length;
};

struct FixedCodes {
  Code literal[288];
  Code match_length[259];  // length symbol code plus its extra bits, for lengths 3-258
  Code distance[32769];    // 5-bit distance code plus its extra bits, for distances 1-32768
};

Code fixed_literal_code(unsigned symbol) {
  if (symbol < 144) return {reverse_bits(0x30 + symbol, 8), 8};
  if (symbol < 256) return {reverse_bits(0x190 + symbol - 144, 9), 9};
  if (symbol < 280) return {reverse_bits(symbol - 256, 7), 7};
  return {reverse_bits(0xC0 + symbol - 280, 8), 8};
}

const FixedCodes& fixed_codes() {
  static const FixedCodes* codes = [] {
    auto* c = new FixedCodes();
    for (unsigned s = 0; s < 288; ++s) c->literal[s] = fixed_literal_code(s);
    for (unsigned code = 0; code < 29; ++code) {
      const unsigned first = kLengthBase[code];
      const unsigned last = code == 28 ? 258 : kLengthBase[code + 1] - 1;
      for (unsigned len = first; len <= last && len <= 258; ++len) {
        if (code == 27 && len == 258) break;  // 258 has its own symbol, 285
        const Code sym = c->literal[257 + code];
        c->match_length[len] = {sym.bits | ((len - first) << sym.length), sym.length + kLengthExtra[code]};
      }
    }
    for (unsigned code = 0; code < 30; ++code) {
      const unsigned first = kDistBase[code];
      const unsigned last = code == 29 ? 32768 : kDistBase[code + 1] - 1;
      const unsigned sym = reverse_bits(code, 5);
      for (unsigned d = first; d <= last; ++d)
        c->distance[d] = {sym | ((d - first) << 5), 5u + kDistExtra[code]};
    }
    return c;
  }();
  return *codes;
}

// Collects bits least significant first into a buffer sized for the worst case,
// storing four bytes whenever 32 bits have gathered.
struct BitSink {
  unsigned char* next;
  std::uint64_t bits = 0;
  unsigned count = 0;

  // At most 31 bits at a time (a length and distance code together).
  void put(std::uint32_t code, unsigned length) {
    bits |= static_cast<std::uint64_t>(code) << count;
    count += length;
    if (count >= 32) {
      store_le32(next, static_cast<std::uint32_t>(bits));
      next += 4;
      bits >>= 32;
      count -= 32;
    }
  }

  void flush() {
    for (; count > 0; count = count > 8 ? count - 8 : 0) {
      *next++ = static_cast<unsigned char>(bits & 0xFF);
      bits >>= 8;
    }
  }
};

inline std::uint32_t hash3(const unsigned char* p) {
  return ((static_cast<std::uint32_t>(p[0]) & 0x1F) << 10) ^ (static_cast<std::uint32_t>(p[1]) << 5) ^ p[2];
}

// Bytes that agree between a and b, at most limit; a < b, and b may be read up to limit.
inline std::size_t match_length(const unsigned char* a, const unsigned char* b, std::size_t limit) {
  std::size_t k = 0;
  while (k + 8 <= limit) {
    std::uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (const std::uint64_t diff = x ^ y) return k + (std::countr_zero(diff) >> 3);
    k += 8;
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

}  // namespace

std::uint32_t zip_crc32(std::string_view data) {
  const auto& t = kCrcTables;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (; n >= 16; p += 16, n -= 16) {
    const std::uint32_t a = load_le32(p) ^ crc, b = load_le32(p + 4), c = load_le32(p + 8), d = load_le32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
  }
  for (; n > 0; ++p, --n) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

namespace {

// The match finder keeps one window of history: a head per hash and, for each of
// the last 32 KiB of positions, the previous position with the same hash.
constexpr std::size_t kWindow = 32768;
constexpr std::size_t kHashSize = 32768;
constexpr unsigned kMaxChain = 48;  // candidates tried per position
constexpr std::size_t kMaxMatch = 258;

// Fixed codes never spend more than 9 bits on an input byte (a literal at most
// 9, a match of 3 or more at most 31), plus the block header and end code.
constexpr std::size_t fixed_output_bound(std::size_t n) { return (9 * n + 3 + 7 + 7) / 8; }

// Positions are 32-bit below 4 GiB, which halves the tables; larger inputs use 64.
template <typename Pos>
std::size_t deflate_with(std::string_view data, unsigned char* out) {
  constexpr Pos kNoPos = static_cast<Pos>(-1);
  const FixedCodes& codes = fixed_codes();
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  BitSink w{out};
  w.put(3, 3);  // BFINAL = 1, BTYPE = 01

  // Inputs under three bytes never hash, so they need no tables.
  std::vector<Pos> head(n >= 3 ? kHashSize : 0, kNoPos);
  std::vector<Pos> link(n >= 3 ? std::min(n, kWindow) : 0, kNoPos);
  // A position's link is read only while it is inside the window, before the
  // position a window later reuses its slot.
  const std::size_t slot_mask = kWindow - 1;
  std::size_t i = 0;
  while (i < n) {
    if (i + 2 >= n) {
      const Code c = codes.literal[b[i]];
      w.put(c.bits, c.length);
      ++i;
      continue;
    }
    const std::uint32_t h = hash3(b + i);
    const Pos p = head[h];
    std::size_t best_len = 0, best_dist = 0;
    if (p != kNoPos) {
      const std::size_t limit = std::min(kMaxMatch, n - i);
      unsigned looked = 0;
      for (Pos c = p; c != kNoPos; c = link[c & slot_mask]) {
        if (i - c > kWindow || looked == kMaxChain) break;
        ++looked;
        // Only a strictly longer match wins, so it must agree at best_len first.
        if (best_len > 0 && b[c + best_len] != b[i + best_len]) continue;
        const std::size_t len = match_length(b + c, b + i, limit);
        if (len > best_len) {
          best_len = len;
          best_dist = i - c;
          if (len == limit) break;
        }
      }
    }
    // Entered after the search: until then the slot still links the position a window back.
    link[i & slot_mask] = p;
    head[h] = static_cast<Pos>(i);
    if (best_len >= 3) {
      const Code lc = codes.match_length[best_len];
      const Code dc = codes.distance[best_dist];
      w.put(lc.bits | (dc.bits << lc.length), lc.length + dc.length);
      const std::size_t end = std::min(i + best_len, n - 2);
      for (std::size_t q = i + 1; q < end; ++q) {
        const std::uint32_t hq = hash3(b + q);
        link[q & slot_mask] = head[hq];
        head[hq] = static_cast<Pos>(q);
      }
      i += best_len;
    } else {
      const Code c = codes.literal[b[i]];
      w.put(c.bits, c.length);
      ++i;
    }
  }
  const Code end_of_block = codes.literal[256];
  w.put(end_of_block.bits, end_of_block.length);
  w.flush();
  return static_cast<std::size_t>(w.next - out);
}

}  // namespace

std::string deflate_fixed(std::string_view data) {
  std::string out;
  // Written once into room for the worst case; pages never reached are never touched.
  out.resize_and_overwrite(fixed_output_bound(data.size()), [&](char* buffer, std::size_t) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    return data.size() < 0xFFFFFFFFull ? deflate_with<std::uint32_t>(data, bytes)
                                       : deflate_with<std::uint64_t>(data, bytes);
  });
  return out;
}

// ---- Writer ----------------------------------------------------------------------

bool is_safe_zip_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<void, std::string> add_zip_entry(ZipWriter& writer, std::string_view name, std::string_view data) {
  if (!is_safe_zip_entry_name(name))
    return std::unexpected(
        "An archive entry name must be a relative path without \"..\", a drive letter or backslashes.");
  const std::uint32_t crc = zip_crc32(data);
  std::string packed = deflate_fixed(data);
  const bool deflated = packed.size() < data.size();
  const std::string_view stored = deflated ? std::string_view(packed) : data;
  const std::uint64_t offset = writer.data.size();
  if (stored.size() > 0xFFFFFFFFull || data.size() > 0xFFFFFFFFull || offset > 0xFFFFFFFFull ||
      name.size() > 0xFFFF)
    writer.past_limits = true;
  const unsigned method = deflated ? 8 : 0;

  std::string& d = writer.data;
  d.reserve(d.size() + 30 + name.size() + stored.size());
  put32(d, kLocalSignature);
  put16(d, 20);
  put16(d, 0x0800);
  put16(d, method);
  put16(d, 0);
  put16(d, kEntryDate);
  put32(d, crc);
  put32(d, stored.size() & 0xFFFFFFFF);
  put32(d, data.size() & 0xFFFFFFFF);
  put16(d, name.size() & 0xFFFF);
  put16(d, 0);
  d.append(name);
  d.append(stored);

  std::string& c = writer.central;
  put32(c, kCentralSignature);
  put16(c, 20);
  put16(c, 20);
  put16(c, 0x0800);
  put16(c, method);
  put16(c, 0);
  put16(c, kEntryDate);
  put32(c, crc);
  put32(c, stored.size() & 0xFFFFFFFF);
  put32(c, data.size() & 0xFFFFFFFF);
  put16(c, name.size() & 0xFFFF);
  put16(c, 0);
  put16(c, 0);
  put16(c, 0);
  put16(c, 0);
  put32(c, 0);
  put32(c, offset & 0xFFFFFFFF);
  c.append(name);
  writer.count += 1;
  return {};
}

std::expected<std::string, std::string> finish_zip(ZipWriter&& writer) {
  if (writer.past_limits || writer.count > 0xFFFF || writer.data.size() > 0xFFFFFFFFull ||
      writer.central.size() > 0xFFFFFFFFull)
    return std::unexpected("The archive is too large for the ZIP format; export fewer or smaller missions at a time.");
  std::string out = std::move(writer.data);
  const std::uint64_t central_offset = out.size();
  out.reserve(out.size() + writer.central.size() + 22);
  out.append(writer.central);
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  put16(out, writer.count);
  put16(out, writer.count);
  put32(out, writer.central.size());
  put32(out, central_offset);
  put16(out, 0);
  writer = ZipWriter{};
  return out;
}

// ---- Huffman decoding --------------------------------------------------------------

namespace {

constexpr unsigned kRootBits = 10;
// Lookup entry: bits 0-3 code length (0 = no code here), bit 4 link to a
// sub-table, bits 5-8 sub-table index bits, bits 16-31 symbol or sub-table start.
constexpr std::uint32_t kLinkFlag = 1u << 4;

inline bool need_bits(InflateBitReader& r, unsigned n) {
  while (r.count < n) {
    if (r.pos >= r.size) return false;
    r.bits |= static_cast<std::uint64_t>(r.input[r.pos++]) << r.count;
    r.count += 8;
  }
  return true;
}

// Tops the buffer up to at least 56 bits when 8 input bytes remain.
inline void refill(InflateBitReader& r) {
  if (r.size - r.pos >= 8) {
    std::uint64_t word;
    std::memcpy(&word, r.input + r.pos, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    r.bits |= word << r.count;
    r.pos += (63 - r.count) >> 3;
    r.count |= 56;
  } else {
    while (r.count <= 56 && r.pos < r.size) {
      r.bits |= static_cast<std::uint64_t>(r.input[r.pos++]) << r.count;
      r.count += 8;
    }
  }
}

inline std::uint64_t low_bits(std::uint64_t v, unsigned n) { return v & ((std::uint64_t{1} << n) - 1); }

inline void drop_bits(InflateBitReader& r, unsigned n) {
  r.bits >>= n;
  r.count -= n;
}

const std::string kTruncatedStream = "truncated deflate stream";

// Canonical decoding one bit at a time: the reference behaviour for every code,
// including incomplete and over-subscribed ones.
std::expected<unsigned, std::string> decode_bit_by_bit(const HuffmanTable& t, InflateBitReader& r) {
  int code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    if (!need_bits(r, 1)) return std::unexpected(kTruncatedStream);
    code |= static_cast<int>(r.bits & 1);
    drop_bits(r, 1);
    const int count = t.counts[len];
    if (code - count < first) return t.symbols[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return std::unexpected("bad Huffman code");
}

}  // namespace

HuffmanTable build_huffman_table(const std::uint8_t* lengths, std::size_t n) {
  HuffmanTable t;
  for (std::size_t s = 0; s < n; ++s) t.counts[lengths[s]]++;
  t.counts[0] = 0;
  std::uint16_t offsets[16] = {};
  for (unsigned len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + t.counts[len];
  t.symbols.resize(offsets[15] + t.counts[15]);
  for (std::size_t s = 0; s < n; ++s)
    if (lengths[s] != 0) t.symbols[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);

  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = (left << 1) - t.counts[len];
    if (left < 0) return t;  // over-subscribed: keep the bit-by-bit decoder
  }

  // Canonical codes, reversed because the stream sends the first code bit first.
  unsigned next_code[16] = {};
  unsigned code = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    code = (code + t.counts[len - 1]) << 1;
    next_code[len] = code;
  }
  std::uint8_t sub_bits[1u << kRootBits] = {};
  std::vector<std::uint32_t> reversed(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    reversed[s] = reverse_bits(next_code[len]++, len);
    if (len > kRootBits) {
      const unsigned root = reversed[s] & ((1u << kRootBits) - 1);
      sub_bits[root] = std::max<std::uint8_t>(sub_bits[root], static_cast<std::uint8_t>(len - kRootBits));
    }
  }
  t.lookup.assign(1u << kRootBits, 0);
  for (unsigned root = 0; root < (1u << kRootBits); ++root) {
    if (sub_bits[root] == 0) continue;
    const std::uint32_t start = static_cast<std::uint32_t>(t.lookup.size());
    t.lookup[root] = kLinkFlag | (static_cast<std::uint32_t>(sub_bits[root]) << 5) | (start << 16);
    t.lookup.resize(t.lookup.size() + (1u << sub_bits[root]), 0);
  }
  for (std::size_t s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const std::uint32_t entry = len | (static_cast<std::uint32_t>(s) << 16);
    if (len <= kRootBits) {
      for (unsigned k = reversed[s]; k < (1u << kRootBits); k += 1u << len) t.lookup[k] = entry;
    } else {
      const std::uint32_t link = t.lookup[reversed[s] & ((1u << kRootBits) - 1)];
      const unsigned bits = (link >> 5) & 0xF;
      const std::uint32_t start = link >> 16;
      const unsigned sub_len = len - kRootBits;
      for (unsigned k = reversed[s] >> kRootBits; k < (1u << bits); k += 1u << sub_len)
        t.lookup[start + k] = entry;
    }
  }
  return t;
}

namespace {

// The lookup entry for the next code in `bits`; its length is 0 where no code is.
inline std::uint32_t table_entry(const HuffmanTable& t, std::uint64_t bits) {
  const std::uint32_t e = t.lookup[bits & ((1u << kRootBits) - 1)];
  if (!(e & kLinkFlag)) return e;
  return t.lookup[(e >> 16) + low_bits(bits >> kRootBits, (e >> 5) & 0xF)];
}

}  // namespace

std::expected<unsigned, std::string> decode_huffman_symbol(const HuffmanTable& t, InflateBitReader& r) {
  if (!t.lookup.empty()) {
    if (r.count < 15) refill(r);
    const std::uint32_t e = table_entry(t, r.bits);
    const unsigned len = e & 0xF;
    if (len != 0 && len <= r.count) {
      drop_bits(r, len);
      return e >> 16;
    }
  }
  return decode_bit_by_bit(t, r);
}

// ---- Inflate ------------------------------------------------------------------------

namespace {

const HuffmanTable& fixed_literal_table();
const HuffmanTable& fixed_distance_table();

// Decodes into the buffer it is handed, one pass per buffer: when the buffer is
// full it stops before the next symbol or stored block and asks for a larger
// one, then carries on where it stopped. So the output is never zero-filled
// first, and is sized once when its length is known.
struct Inflater {
  InflateBitReader r;
  std::uint64_t cap;
  char* out = nullptr;   // this pass's buffer
  std::size_t size = 0;  // its length
  std::size_t pos = 0;   // bytes written; the rest is room to write into

  enum class Stage { header, stored, codes, done };
  Stage stage = Stage::header;
  bool final_block = false;
  std::size_t stored_left = 0;
  const HuffmanTable* lit = nullptr;
  const HuffmanTable* dist = nullptr;
  HuffmanTable dynamic_lit, dynamic_dist;

  // Room for one more literal or copy (a copy may write 7 bytes past its end).
  static constexpr std::size_t kRoom = 258 + 8;
  enum class Pass { finished, needs_room };

  // The next buffer's length: doubling, but staying near the cap.
  std::size_t next_size() const {
    const std::size_t needed = stage == Stage::stored ? stored_left : kRoom;
    std::uint64_t want = std::max<std::uint64_t>(std::uint64_t{size} * 2, 1u << 16);
    if (want > cap) want = cap;
    return static_cast<std::size_t>(std::max<std::uint64_t>(want + kRoom + 1, pos + needed));
  }

  std::expected<std::uint32_t, std::string> bits(unsigned n) {
    if (n == 0) return 0u;
    if (!need_bits(r, n)) return std::unexpected(kTruncatedStream);
    const auto v = static_cast<std::uint32_t>(low_bits(r.bits, n));
    drop_bits(r, n);
    return v;
  }

  std::expected<Pass, std::string> run() {
    for (;;) {
      switch (stage) {
        case Stage::done:
          return Pass::finished;
        case Stage::header: {
          auto header = bits(3);
          if (!header) return std::unexpected(header.error());
          final_block = *header & 1;
          const unsigned type = *header >> 1;
          if (type == 0) {
            if (auto opened = stored_header(); !opened) return std::unexpected(opened.error());
            stage = Stage::stored;
          } else if (type == 1) {
            lit = &fixed_literal_table();
            dist = &fixed_distance_table();
            stage = Stage::codes;
          } else if (type == 2) {
            if (auto read = dynamic_block(dynamic_lit, dynamic_dist); !read) return std::unexpected(read.error());
            lit = &dynamic_lit;
            dist = &dynamic_dist;
            stage = Stage::codes;
          } else {
            return std::unexpected("bad block type");
          }
          break;
        }
        case Stage::stored:
          if (size - pos < stored_left) return Pass::needs_room;
          if (stored_left > 0) std::memcpy(out + pos, r.input + r.pos, stored_left);
          pos += stored_left;
          r.pos += stored_left;
          end_block();
          break;
        case Stage::codes: {
          auto ended = codes(*lit, *dist);
          if (!ended) return std::unexpected(ended.error());
          if (!*ended) return Pass::needs_room;
          end_block();
          break;
        }
      }
    }
  }

  void end_block() { stage = final_block ? Stage::done : Stage::header; }

  std::expected<void, std::string> stored_header() {
    // Drop the rest of the current byte, then give back whole bytes read ahead.
    drop_bits(r, r.count & 7);
    r.pos -= r.count >> 3;
    r.bits = 0;
    r.count = 0;
    if (r.size - r.pos < 4) return std::unexpected("truncated");
    const std::size_t len = r.input[r.pos] | (r.input[r.pos + 1] << 8);  // NLEN is not compared
    r.pos += 4;
    if (len > r.size - r.pos || pos + len > cap) return std::unexpected("bad stored block");
    stored_left = len;
    return {};
  }

  // Bits already known to be in the buffer.
  std::uint32_t take(unsigned n) {
    const auto v = static_cast<std::uint32_t>(low_bits(r.bits, n));
    drop_bits(r, n);
    return v;
  }

  std::expected<void, std::string> copy_match(std::size_t len, std::size_t distance) {
    if (distance > pos) return std::unexpected("bad distance");
    char* dst = out + pos;
    const char* src = dst - distance;
    if (distance >= 8) {
      // Eight bytes at a time never reads a byte this copy has not written yet.
      for (std::size_t k = 0; k < len; k += 8) std::memcpy(dst + k, src + k, 8);
    } else {
      // A short distance repeats a pattern: once a whole multiple of it of at
      // least eight bytes is written, copy eight at a time from that far back.
      const std::size_t period = distance * ((8 + distance - 1) / distance);
      std::size_t k = 0;
      for (; k < len && k < period; ++k) dst[k] = src[k];
      for (; k < len; k += 8) std::memcpy(dst + k, dst + k - period, 8);
    }
    pos += len;
    if (pos > cap) return std::unexpected("decompressed data too large");
    return {};
  }

  // Symbols up to the end of the block (true), or until the buffer is full (false).
  std::expected<bool, std::string> codes(const HuffmanTable& lit, const HuffmanTable& dist) {
    // One length/distance pair needs at most 15 + 5 + 15 + 13 bits; with that
    // many buffered, complete table entries decode without further checks.
    constexpr unsigned kPairBits = 48;
    const bool tables = !lit.lookup.empty() && !dist.lookup.empty();
    for (;;) {
      if (size - pos < kRoom) return false;
      if (r.count < kPairBits) refill(r);
      if (tables && r.count >= kPairBits) {
        const std::uint32_t e = table_entry(lit, r.bits);
        if ((e & 0xF) != 0) {
          drop_bits(r, e & 0xF);
          const unsigned symbol = e >> 16;
          if (symbol < 256) {
            out[pos++] = static_cast<char>(symbol);
            if (pos > cap) return std::unexpected("decompressed data too large");
            continue;
          }
          if (symbol == 256) return true;
          if (symbol > 285) return std::unexpected("bad length symbol");
          const unsigned li = symbol - 257;
          const std::size_t len = kLengthBase[li] + take(kLengthExtra[li]);
          const std::uint32_t d = table_entry(dist, r.bits);
          unsigned dsym = d >> 16;
          if ((d & 0xF) != 0) {
            drop_bits(r, d & 0xF);
          } else {
            auto slow = decode_huffman_symbol(dist, r);
            if (!slow) return std::unexpected(slow.error());
            dsym = *slow;
          }
          if (dsym > 29) return std::unexpected("bad distance symbol");
          const std::size_t distance = kDistBase[dsym] + take(kDistExtra[dsym]);
          if (auto copied = copy_match(len, distance); !copied) return std::unexpected(copied.error());
          continue;
        }
      }
      auto sym = decode_huffman_symbol(lit, r);
      if (!sym) return std::unexpected(sym.error());
      if (*sym < 256) {
        out[pos++] = static_cast<char>(*sym);
        if (pos > cap) return std::unexpected("decompressed data too large");
        continue;
      }
      if (*sym == 256) return true;
      if (*sym > 285) return std::unexpected("bad length symbol");
      const unsigned li = *sym - 257;
      auto extra = bits(kLengthExtra[li]);
      if (!extra) return std::unexpected(extra.error());
      const std::size_t len = kLengthBase[li] + *extra;
      auto dsym = decode_huffman_symbol(dist, r);
      if (!dsym) return std::unexpected(dsym.error());
      if (*dsym > 29) return std::unexpected("bad distance symbol");
      auto dextra = bits(kDistExtra[*dsym]);
      if (!dextra) return std::unexpected(dextra.error());
      if (auto copied = copy_match(len, kDistBase[*dsym] + *dextra); !copied)
        return std::unexpected(copied.error());
    }
  }

  std::expected<void, std::string> dynamic_block(HuffmanTable& lit, HuffmanTable& dist) {
    auto hlit = bits(5);
    if (!hlit) return std::unexpected(hlit.error());
    auto hdist = bits(5);
    if (!hdist) return std::unexpected(hdist.error());
    auto hclen = bits(4);
    if (!hclen) return std::unexpected(hclen.error());
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::uint8_t cl_lengths[19] = {};
    for (unsigned k = 0; k < *hclen + 4; ++k) {
      auto v = bits(3);
      if (!v) return std::unexpected(v.error());
      cl_lengths[kOrder[k]] = static_cast<std::uint8_t>(*v);
    }
    const HuffmanTable cl = build_huffman_table(cl_lengths, 19);
    const unsigned nlit = *hlit + 257, ndist = *hdist + 1, total = nlit + ndist;
    std::uint8_t lengths[320] = {};
    unsigned k = 0;
    while (k < total) {
      auto sym = decode_huffman_symbol(cl, r);
      if (!sym) return std::unexpected(sym.error());
      if (*sym < 16) {
        lengths[k++] = static_cast<std::uint8_t>(*sym);
        continue;
      }
      std::uint8_t value = 0;
      unsigned repeat = 0;
      if (*sym == 16) {
        if (k == 0) return std::unexpected("bad repeat");
        value = lengths[k - 1];
        auto e = bits(2);
        if (!e) return std::unexpected(e.error());
        repeat = 3 + *e;
      } else if (*sym == 17) {
        auto e = bits(3);
        if (!e) return std::unexpected(e.error());
        repeat = 3 + *e;
      } else {
        auto e = bits(7);
        if (!e) return std::unexpected(e.error());
        repeat = 11 + *e;
      }
      if (repeat > total - k) return std::unexpected("bad repeat");
      while (repeat--) lengths[k++] = value;
    }
    lit = build_huffman_table(lengths, nlit);
    dist = build_huffman_table(lengths + nlit, ndist);
    return {};
  }
};

const HuffmanTable& fixed_literal_table() {
  static const HuffmanTable table = [] {
    std::uint8_t lengths[288];
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return build_huffman_table(lengths, 288);
  }();
  return table;
}

const HuffmanTable& fixed_distance_table() {
  static const HuffmanTable table = [] {
    std::uint8_t lengths[30];
    std::fill(std::begin(lengths), std::end(lengths), 5);
    return build_huffman_table(lengths, 30);
  }();
  return table;
}

}  // namespace

std::expected<std::string, std::string> inflate(std::string_view stream, std::uint64_t cap,
                                                std::uint64_t expected_size) {
  Inflater f;
  f.r.input = reinterpret_cast<const unsigned char*>(stream.data());
  f.r.size = stream.size();
  f.cap = cap;
  // Sized once when the size is known; a wrong size only costs growing later.
  std::size_t length = expected_size > 0 ? std::min(expected_size, cap) + Inflater::kRoom + 1 : 0;
  std::string out;
  for (;;) {
    std::expected<Inflater::Pass, std::string> pass;
    out.resize_and_overwrite(length, [&](char* buffer, std::size_t n) {
      f.out = buffer;
      f.size = n;
      pass = f.run();
      return f.pos;  // every byte before it written
    });
    if (!pass) return std::unexpected(pass.error());
    if (*pass == Inflater::Pass::finished) return out;
    length = f.next_size();
  }
}

// ---- Reader ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kMaxEntries = 60;
constexpr std::uint64_t kEndSearch = 70'000;

struct EntrySpan {
  std::uint64_t begin;  // local header
  std::uint64_t end;    // just past the entry data
};

}  // namespace

std::expected<std::vector<ZipEntry>, std::string> read_zip(std::string_view zip, std::uint64_t cap) {
  const std::uint64_t n = zip.size();
  if (n < 22) return std::unexpected("not a zip file");
  std::uint64_t end_record = 0;
  bool found = false;
  for (std::uint64_t k = 0; k < kEndSearch && k <= n - 22; ++k) {
    const std::uint64_t at = n - 22 - k;
    if (get32(zip, at) == kEndSignature) {
      end_record = at;
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected("not a zip file");
  if (!fits(end_record + 10, 2, n)) return std::unexpected("truncated zip");
  const std::uint64_t total = get16(zip, end_record + 10);
  if (total > kMaxEntries) return std::unexpected("The file contains too many entries.");
  if (!fits(end_record + 16, 4, n)) return std::unexpected("truncated zip");
  std::uint64_t at = get32(zip, end_record + 16);

  // One call may unpack at most twice the entry cap, whatever the entries claim.
  const std::uint64_t total_cap = cap > UINT64_MAX / 2 ? UINT64_MAX : cap * 2;
  std::uint64_t unpacked_total = 0;
  std::vector<ZipEntry> entries;
  std::vector<EntrySpan> spans;
  for (std::uint64_t index = 0; index < total; ++index) {
    if (!fits(at, 4, n)) return std::unexpected("truncated zip");
    if (get32(zip, at) != kCentralSignature) return std::unexpected("bad zip directory");
    if (!fits(at, 46, n)) return std::unexpected("truncated zip");
    const std::uint32_t method = get16(zip, at + 10);
    const std::uint32_t crc = get32(zip, at + 16);
    const std::uint64_t packed_size = get32(zip, at + 20);
    const std::uint64_t unpacked_size = get32(zip, at + 24);
    const std::uint64_t name_len = get16(zip, at + 28);
    const std::uint64_t extra_len = get16(zip, at + 30);
    const std::uint64_t comment_len = get16(zip, at + 32);
    const std::uint64_t local = get32(zip, at + 42);
    if (!fits(at + 46, name_len, n)) return std::unexpected("truncated zip");
    std::string name = decode_utf8_lossy(zip.substr(at + 46, name_len));
    const std::uint64_t next = at + 46 + name_len + extra_len + comment_len;
    if (!name.empty() && name.back() == '/') {
      at = next;
      continue;
    }
    if (unpacked_size > cap) return std::unexpected("A file inside the archive is too large.");
    if (!fits(local, 4, n)) return std::unexpected("truncated zip");
    if (get32(zip, local) != kLocalSignature) return std::unexpected("bad zip entry");
    if (!fits(local, 30, n)) return std::unexpected("truncated zip");
    const std::uint64_t data_at = local + 30 + get16(zip, local + 26) + get16(zip, local + 28);
    if (!fits(data_at, packed_size, n)) return std::unexpected("truncated zip");
    const std::string_view packed = zip.substr(data_at, packed_size);
    // Entries sharing bytes are how small archives pose as huge ones.
    const EntrySpan span{local, data_at + packed_size};
    for (const EntrySpan& other : spans)
      if (span.begin < other.end && other.begin < span.end)
        return std::unexpected("The archive is damaged (two files inside it overlap); copy or download it again.");
    spans.push_back(span);

    const std::uint64_t room = std::min(cap, total_cap - unpacked_total);
    std::string data;
    if (method == 0) {
      // A stored entry is as large as its data, whatever its header says.
      if (packed.size() > cap) return std::unexpected("A file inside the archive is too large.");
      if (packed.size() > room) return std::unexpected("The files inside the archive are too large in total.");
      data.assign(packed);
    } else if (method == 8) {
      auto inflated = inflate(packed, room, unpacked_size);
      if (!inflated) {
        if (room < cap && inflated.error() == "decompressed data too large")
          return std::unexpected("The files inside the archive are too large in total.");
        return std::unexpected(inflated.error());
      }
      data = std::move(*inflated);
    } else {
      return std::unexpected("unsupported zip compression");
    }
    if (zip_crc32(data) != crc)
      return std::unexpected("The archive is damaged (a file inside fails its checksum); copy or download it again.");
    unpacked_total += data.size();
    entries.push_back({std::move(name), std::move(data)});
    at = next;
  }
  return entries;
}

// ---- SHA-256 ------------------------------------------------------------------

std::string sha256_hex(std::string_view data) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string padded(data);
  const std::uint64_t bit_length = static_cast<std::uint64_t>(data.size()) * 8;
  padded.push_back(static_cast<char>(0x80));
  while (padded.size() % 64 != 56) padded.push_back('\0');
  for (int i = 7; i >= 0; --i) padded.push_back(static_cast<char>((bit_length >> (8 * i)) & 0xFF));
  for (std::size_t block = 0; block < padded.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(padded.data() + block + 4 * i);
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = hh + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint32_t word : h)
    for (int shift = 28; shift >= 0; shift -= 4) hex.push_back(kHex[(word >> shift) & 0xF]);
  return hex;
}
