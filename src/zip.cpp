#include "zip.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "deflate_format.h"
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

#if defined(__x86_64__)
// Folding with carry-less multiplication, four times faster than the tables on
// the megabytes of an export: four 16-byte lanes are folded forward 64 bytes at
// a time, then into one lane, then reduced to 32 bits (Barrett). The constants
// are powers of x modulo the CRC-32 polynomial, bit-reflected. `n` is a
// multiple of 16, at least 64; `crc` is the running (inverted) register.
#define QV_CRC_TARGET __attribute__((target("pclmul,sse4.1")))

QV_CRC_TARGET inline __m128i crc_fold_16(__m128i lane, __m128i next, __m128i constants) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

QV_CRC_TARGET inline __m128i crc_load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

QV_CRC_TARGET std::uint32_t crc32_folded(const unsigned char* p, std::size_t n, std::uint32_t crc) {
  const __m128i by_64 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i by_16 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i to_32 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  __m128i a = _mm_xor_si128(crc_load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i b = crc_load(p + 16), c = crc_load(p + 32), d = crc_load(p + 48);
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
    a = crc_fold_16(a, crc_load(p), by_64);
    b = crc_fold_16(b, crc_load(p + 16), by_64);
    c = crc_fold_16(c, crc_load(p + 32), by_64);
    d = crc_fold_16(d, crc_load(p + 48), by_64);
  }
  a = crc_fold_16(a, b, by_16);
  a = crc_fold_16(a, c, by_16);
  a = crc_fold_16(a, d, by_16);
  for (; n >= 16; p += 16, n -= 16) a = crc_fold_16(a, crc_load(p), by_16);

  const __m128i low_words = _mm_setr_epi32(~0, 0, ~0, 0);
  a = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, by_16, 0x10));
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low_words), to_32, 0x00), _mm_srli_si128(a, 4));
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(a, low_words), barrett, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, low_words), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, q), 1));
}

#undef QV_CRC_TARGET

bool has_carryless_multiply() {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

// ---- fixed Huffman codes -------------------------------------------------------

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
#if defined(__x86_64__)
  if (n >= 64 && has_carryless_multiply()) {
    const std::size_t folded = n & ~std::size_t{15};
    crc = crc32_folded(p, folded, crc);
    p += folded;
    n -= folded;
  }
#endif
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

// The match finder's tables: kHashSize heads, then kWindow links. Only the
// heads need clearing for each input: a link is read only for a position
// already entered (which wrote it) and only while that position is inside the
// window, before the position a window later reuses its slot.
template <typename Pos>
struct MatchTables {
  std::unique_ptr<Pos[]> slots{new Pos[kHashSize + kWindow]};
};

// Room for the worst-case output of inputs up to 1 MiB, the size of a mission
// file's documents; larger inputs write into a string of their own.
constexpr std::size_t kScratchInput = std::size_t{1} << 20;

// Each thread keeps its own tables and output room, so the many small entries
// of an export do not each map, clear and fault in fresh pages, nor hand back
// a string mostly of unused room. Inputs of 4 GiB and more are rare enough to
// get tables of their own.
struct DeflateScratch {
  MatchTables<std::uint32_t> tables;
  std::unique_ptr<unsigned char[]> output{new unsigned char[fixed_output_bound(kScratchInput)]};
};

DeflateScratch& thread_deflate_scratch() {
  thread_local DeflateScratch scratch;
  return scratch;
}

// Positions are 32-bit below 4 GiB, which halves the tables; larger inputs use 64.
template <typename Pos>
std::size_t deflate_with(std::string_view data, unsigned char* out, MatchTables<Pos>& tables) {
  constexpr Pos kNoPos = static_cast<Pos>(-1);
  const FixedCodes& codes = fixed_codes();
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  BitSink w{out};
  w.put(3, 3);  // BFINAL = 1, BTYPE = 01

  Pos* const head = tables.slots.get();
  Pos* const link = head + kHashSize;
  // Inputs under three bytes never hash, so they never look at the tables.
  if (n >= 3) std::fill_n(head, kHashSize, kNoPos);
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
  if (data.size() <= kScratchInput) {
    DeflateScratch& scratch = thread_deflate_scratch();
    const std::size_t size = deflate_with(data, scratch.output.get(), scratch.tables);
    return std::string(reinterpret_cast<const char*>(scratch.output.get()), size);
  }
  std::string out;
  // Written once into room for the worst case; pages never reached are never touched.
  out.resize_and_overwrite(fixed_output_bound(data.size()), [&](char* buffer, std::size_t) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    if (data.size() < 0xFFFFFFFFull) return deflate_with(data, bytes, thread_deflate_scratch().tables);
    MatchTables<std::uint64_t> tables;
    return deflate_with(data, bytes, tables);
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

namespace {

constexpr std::string_view kUnsafeEntryName =
    "An archive entry name must be a relative path without \"..\", a drive letter or backslashes.";

void append_entry(ZipWriter& writer, std::string_view name, std::uint32_t crc, std::uint64_t size,
                  bool deflated, std::string_view stored) {
  const std::uint64_t offset = writer.data.size();
  if (stored.size() > 0xFFFFFFFFull || size > 0xFFFFFFFFull || offset > 0xFFFFFFFFull ||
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
  put32(d, size & 0xFFFFFFFF);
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
  put32(c, size & 0xFFFFFFFF);
  put16(c, name.size() & 0xFFFF);
  put16(c, 0);
  put16(c, 0);
  put16(c, 0);
  put16(c, 0);
  put32(c, 0);
  put32(c, offset & 0xFFFFFFFF);
  c.append(name);
  writer.count += 1;
}

}  // namespace

std::expected<void, std::string> add_zip_entry(ZipWriter& writer, std::string_view name, std::string_view data) {
  if (!is_safe_zip_entry_name(name)) return std::unexpected(std::string(kUnsafeEntryName));
  const std::uint32_t crc = zip_crc32(data);
  const std::string packed = deflate_fixed(data);
  const bool deflated = packed.size() < data.size();
  append_entry(writer, name, crc, data.size(), deflated, deflated ? std::string_view(packed) : data);
  return {};
}

std::expected<PackedZipEntry, std::string> pack_zip_entry(std::string name, std::string data) {
  if (!is_safe_zip_entry_name(name)) return std::unexpected(std::string(kUnsafeEntryName));
  PackedZipEntry entry;
  entry.name = std::move(name);
  entry.crc = zip_crc32(data);
  entry.size = data.size();
  std::string packed = deflate_fixed(data);
  entry.deflated = packed.size() < data.size();
  entry.stored = entry.deflated ? std::move(packed) : std::move(data);
  return entry;
}

void append_packed_zip_entry(ZipWriter& writer, const PackedZipEntry& entry) {
  append_entry(writer, entry.name, entry.crc, entry.size, entry.deflated, entry.stored);
}

std::expected<std::string, std::string> finish_zip(ZipWriter&& writer) {
  if (writer.past_limits || writer.count > kMaxWrittenZipEntries || writer.data.size() > 0xFFFFFFFFull ||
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

// ---- Reader ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kEndSearch = 70'000;

struct EntrySpan {
  std::uint64_t begin;  // local header
  std::uint64_t end;    // just past the entry data
};

}  // namespace

std::expected<std::vector<ZipEntry>, std::string> read_zip(std::string_view zip, std::uint64_t cap,
                                                           std::uint64_t max_entries) {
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
  if (total > max_entries) return std::unexpected("The file contains too many entries.");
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
