// ZIP archives in memory: CRC-32, the fixed-Huffman DEFLATE encoder, the archive
// writer and the reader (zip.cpp), with its own inflate (inflate.cpp).
// Everything is a pure function of its input: no I/O, no threads, no locks; the
// only shared state is read-only tables (the encoder's scratch tables are each
// thread's own), so entries may be packed on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// ---- CRC-32 and DEFLATE ----------------------------------------------------

std::uint32_t zip_crc32(std::string_view data);

// SHA-256 of the bytes as 64 lower-case hex digits (checks downloaded archives).
std::string sha256_hex(std::string_view data);

// One final fixed-Huffman block after a greedy hash-chain match search.
std::string deflate_fixed(std::string_view data);

// ---- Writer -----------------------------------------------------------------

struct ZipWriter {
  std::string data;            // local headers and entry data, in order
  std::string central;         // central-directory records, same order
  std::uint64_t count = 0;     // entries added
  bool past_limits = false;    // a size, offset or name no longer fits its field
};

// Whether a name is a safe relative path for an archive entry.
bool is_safe_zip_entry_name(std::string_view name);

// Appends one file entry; deflated when that is shorter, else stored.
// Refuses names that are not safe relative paths.
std::expected<void, std::string> add_zip_entry(ZipWriter& writer, std::string_view name,
                                               std::string_view data);

// One entry checked, checksummed and compressed away from any writer, so the
// slow part can run on another thread; appending it gives the same bytes as
// add_zip_entry with the same name and data.
struct PackedZipEntry {
  std::string name;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // unpacked
  bool deflated = false;
  std::string stored;  // the bytes the archive holds: deflated, or the data itself
};

// Refuses names that are not safe relative paths, as add_zip_entry does.
std::expected<PackedZipEntry, std::string> pack_zip_entry(std::string name, std::string data);

void append_packed_zip_entry(ZipWriter& writer, const PackedZipEntry& entry);

// The archive bytes; refuses archives whose sizes or counts overflow ZIP fields.
std::expected<std::string, std::string> finish_zip(ZipWriter&& writer);

// ---- Reader -----------------------------------------------------------------

struct ZipEntry {
  std::string name;  // UTF-8, ill-formed sequences replaced
  std::string data;
};

// Entries a file brought from elsewhere (a KMZ to import, a mission
// template, a tools download) may hold: each of those holds a handful.
inline constexpr std::uint64_t kMaxImportedZipEntries = 60;
// Entries an archive this program writes may hold: as many as its end
// record can count (an export holds one mission file per mission).
inline constexpr std::uint64_t kMaxWrittenZipEntries = 0xFFFF;

// Every file entry in central-directory order. `cap` bounds one unpacked entry;
// one call unpacks at most twice that in total. An archive of more than
// `max_entries` entries is refused.
std::expected<std::vector<ZipEntry>, std::string> read_zip(std::string_view archive, std::uint64_t cap,
                                                           std::uint64_t max_entries = kMaxImportedZipEntries);

// A raw DEFLATE stream (no zlib or gzip wrapper); at most `cap` output bytes.
// `expected_size`, when known (a ZIP entry's recorded size), sizes the output
// up front; it is only a hint and never lifts the cap.
std::expected<std::string, std::string> inflate(std::string_view stream, std::uint64_t cap,
                                                std::uint64_t expected_size = 0);

// Canonical Huffman code for one alphabet: counts per length, symbols sorted by
// length then value, plus a two-level lookup built when the code is not
// over-subscribed. The lookup only speeds decoding up; results never differ.
struct HuffmanTable {
  std::uint16_t counts[16] = {};
  std::vector<std::uint16_t> symbols;
  std::vector<std::uint32_t> lookup;  // empty: decode bit by bit
};

HuffmanTable build_huffman_table(const std::uint8_t* lengths, std::size_t n);

struct InflateBitReader {
  const unsigned char* input = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;      // next byte not yet in `bits`
  std::uint64_t bits = 0;   // bits above `count` may hold bytes read ahead
  unsigned count = 0;
};

std::expected<unsigned, std::string> decode_huffman_symbol(const HuffmanTable& table,
                                                           InflateBitReader& reader);
