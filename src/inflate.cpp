// Inflate: Huffman tables and the decoder of DEFLATE streams, sized from the
// entry's known size when the archive gives one.
#include "zip.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "deflate_format.h"
#include "util.h"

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

namespace {

// Without a size the output goes into blocks that double in length, each
// starting with the last 32 KiB of the one before as its window, and is
// joined once at the end. Nothing written is copied while the output grows,
// so this costs about one copy of the output more than decoding with a size.
std::expected<std::string, std::string> inflate_in_blocks(Inflater& f, std::uint64_t cap) {
  constexpr std::size_t kWindow = 32768;  // the farthest a DEFLATE copy reaches back
  struct Block {
    std::string bytes;
    std::size_t from = 0;  // where its own output starts, after the window
  };
  std::vector<Block> blocks;
  std::uint64_t produced = 0;  // output in the blocks before the current one
  std::size_t length = std::size_t{1} << 16;
  for (;;) {
    const Block* before = blocks.empty() ? nullptr : &blocks.back();
    const std::size_t keep = before ? std::min(kWindow, before->bytes.size()) : 0;
    Block block;
    block.from = keep;
    std::expected<Inflater::Pass, std::string> pass;
    block.bytes.resize_and_overwrite(length, [&](char* buffer, std::size_t n) {
      if (keep > 0) std::memcpy(buffer, before->bytes.data() + before->bytes.size() - keep, keep);
      f.out = buffer;
      f.size = n;
      f.pos = keep;
      // The caps of this block's positions: the window counts, output already kept does not.
      f.cap = cap - produced + keep;
      pass = f.run();
      return f.pos;
    });
    if (!pass) return std::unexpected(pass.error());
    produced += block.bytes.size() - keep;
    blocks.push_back(std::move(block));
    if (*pass == Inflater::Pass::finished) break;
    const std::size_t needed = f.stage == Inflater::Stage::stored ? f.stored_left : Inflater::kRoom;
    length = std::max(length * 2, kWindow + needed + Inflater::kRoom + 1);
  }
  std::string out;
  out.resize_and_overwrite(static_cast<std::size_t>(produced), [&](char* buffer, std::size_t) {
    std::size_t at = 0;
    for (const Block& block : blocks) {
      const std::size_t own = block.bytes.size() - block.from;
      if (own > 0) std::memcpy(buffer + at, block.bytes.data() + block.from, own);
      at += own;
    }
    return at;
  });
  return out;
}

}  // namespace

std::expected<std::string, std::string> inflate(std::string_view stream, std::uint64_t cap,
                                                std::uint64_t expected_size) {
  Inflater f;
  f.r.input = reinterpret_cast<const unsigned char*>(stream.data());
  f.r.size = stream.size();
  f.cap = cap;
  if (expected_size == 0) return inflate_in_blocks(f, cap);
  // Sized once when the size is known; a wrong size only costs growing later.
  std::size_t length = std::min(expected_size, cap) + Inflater::kRoom + 1;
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
