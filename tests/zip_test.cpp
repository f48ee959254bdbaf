/*
 * Checks a ZIP writer, a DEFLATE encoder, an inflater and a ZIP reader against three kinds of
 * evidence: fixed byte strings, outside tools, and hand-built input. Seeded generators supply
 * text, noise and long runs, so a failure repeats on the next run. Batches go to a Python oracle
 * as base64 lines and come back line by line, and the tests match replies to inputs by position.
 * For error cases, byte helpers build small archives and patch single header fields, while a bit
 * writer produces DEFLATE streams bit by bit. The tests share no state; the error tests compare
 * exact message texts, so rewording a message means changing it here too.
 */
#include "zip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/support.h"

namespace {

// ---- helpers ---------------------------------------------------------------------

using qvtest::from_base64;
using qvtest::to_base64;

// Keeps empty pieces: "a\t" gives "a" and "", and an empty text gives one empty string. Callers
// that match fields or reply lines by index depend on this.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With <= a separator at the very end still yields a last empty piece. After the final piece
  // start is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Drops blank lines, so positions match the request only if each reply line has text. Where a
// reply may be blank, use split instead.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : split(text, '\n'))
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Without the cast a char such as 0xFF may be negative, and the shift would give a negative
    // index into kDigits.
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

// Little-endian, as ZIP stores its numbers. Bits above the low 16 are dropped silently, so a
// longer value is cut rather than refused.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first: 0x06054B50 goes out as 50 4B 05 06, which begins with the letters PK.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
// Overwrites in place, so the length and all other offsets in the archive stay valid. Both at and
// at + 1 must lie inside the string.
void set16(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void set32(std::string& s, std::size_t at, std::uint32_t v) {
  set16(s, at, v & 0xFFFF);
  set16(s, at + 2, v >> 16);
}
std::uint32_t get16(const std::string& s, std::size_t at) {
  // The casts stop a byte of 0x80 or more from sign-extending and setting the higher bits of the
  // result.
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t get32(const std::string& s, std::size_t at) { return get16(s, at) | (get16(s, at + 2) << 16); }

// Adds the entries in the given order, then hands the writer over to finish_zip. Failures are
// recorded with EXPECT, so the caller goes on, with an empty string if finishing failed.
std::string archive_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipWriter writer;
  for (const auto& [name, data] : entries) EXPECT_TRUE(add_zip_entry(writer, name, data).has_value()) << name;
  auto bytes = finish_zip(std::move(writer));
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// Mission-file-like text: long runs of repeated tags with varying numbers.
std::string wpml_like_text(std::size_t size, std::uint32_t seed) {
  // The text depends on the seed and on the order of the draws below. Adding, removing or
  // reordering a draw changes the text, and with it the digests recorded for the wpml samples.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coord(0.0, 1.0);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml><Document>";
  for (int id = 0; out.size() < size; ++id) {
    out += "<Placemark><Point><coordinates>8.";
    out += std::to_string(static_cast<int>(coord(rng) * 1e8));
    out += ",47.";
    out += std::to_string(static_cast<int>(coord(rng) * 1e8));
    out += "</coordinates></Point><wpml:index>" + std::to_string(id) + "</wpml:index>";
    out += "<wpml:executeHeight>" + std::to_string(60 + rng() % 40) + ".00</wpml:executeHeight>";
    out += "<wpml:waypointSpeed>" + std::to_string(rng() % 15) + ".50</wpml:waypointSpeed>";
    out += "<wpml:waypointHeadingParam><wpml:waypointHeadingMode>smoothTransition</wpml:waypointHeadingMode>";
    // The cast comes before the subtraction because rng() is unsigned: a remainder of 0 must
    // become -180, not a huge number. Angles run from -180 to 179.
    out += "<wpml:waypointHeadingAngle>" + std::to_string(static_cast<int>(rng() % 360) - 180) +
           ".0</wpml:waypointHeadingAngle></wpml:waypointHeadingParam>";
    if (rng() % 3 == 0)
      out += "<wpml:actionGroup><wpml:action><wpml:actionActuatorFunc>takePhoto</wpml:actionActuatorFunc>"
             "</wpml:action></wpml:actionGroup>";
    out += "</Placemark>";
  }
  // The loop stops only after a whole Placemark, so the text is cut back to exactly size bytes and
  // may end inside a tag.
  out.resize(size);
  return out;
}

// One draw per byte, of which the low 8 bits are kept. The same seed gives the same bytes, and a
// longer request starts with the bytes of a shorter one, so samples that must differ need
// different seeds.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Triples that all fall into a handful of hash slots but differ, so chains are long
// and most candidates are false matches.
std::string hash_colliding_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    // (b0 & 0x1F) << 10 is fixed; b1 << 5 ^ b2 stays constant when b2 absorbs b1's change.
    const unsigned b1 = rng() % 8;
    // The low five bits of 0x41 are 00001 and the random part only touches bits 5 to 7, so the
    // fixed part of the hash holds. Bit 6 is already set in 0x41, which leaves four values: 0x41,
    // 0x61, 0xC1 and 0xE1.
    const unsigned b0 = 0x41 | ((rng() % 8) << 5);
    out.push_back(static_cast<char>(b0));
    out.push_back(static_cast<char>(b1));
    // Makes b1 << 5 ^ b2 come out as 0 each time. For b1 = 3 the shift gives 96, b2 is 96, and the
    // two cancel.
    out.push_back(static_cast<char>((b1 << 5) & 0xFF));
  }
  out.resize(size);
  return out;
}

// The label appears in failure messages, forms entry names in the packing test, and is the key
// into the table of recorded digests. It must therefore be unique, and a renamed or new sample
// needs its digest updated as well.
struct Sample {
  std::string label;
  std::string data;
};

// Builds the same samples on each call because all seeds are constants. The round trip, recorded
// digest and packing tests all run over this list.
std::vector<Sample> encoder_corpus() {
  std::vector<Sample> corpus;
  // The lengths sit around the limits of a DEFLATE match, 3 to 258 bytes. A run of 4 is the first
  // that can be one literal plus a match of 3, and 259 is one literal plus exactly one match of
  // 258.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 258, 259, 1000}) corpus.push_back({"run " + std::to_string(n), std::string(n, 'z')});
  corpus.push_back({"wpml 200k", wpml_like_text(200'000, 1)});
  corpus.push_back({"wpml 7k", wpml_like_text(7'000, 2)});
  corpus.push_back({"random 70k", random_bytes(70'000, 3)});
  corpus.push_back({"random 5", random_bytes(5, 4)});
  corpus.push_back({"hash collisions 100k", hash_colliding_bytes(100'000, 5)});
  // A block repeated exactly at the window's edge and just beyond it.
  const std::string block = random_bytes(500, 6);
  // The second copy starts 500 + 32268 = 32768 bytes after the first, the longest distance DEFLATE
  // can express. The next sample adds one byte, so the same match is out of reach and the encoder
  // must not use it.
  corpus.push_back({"distance 32768", block + random_bytes(32768 - 500, 7) + block});
  corpus.push_back({"distance 32769", block + random_bytes(32769 - 500, 8) + block});
  // Runs of 1 to 700 bytes over four letters. Many are longer than one match can cover, and
  // neighbouring runs with the same letter merge.
  std::string runs;
  std::mt19937 rng(9);
  while (runs.size() < 60'000) runs.append(1 + rng() % 700, static_cast<char>('a' + rng() % 4));
  corpus.push_back({"mixed runs", runs});
  corpus.push_back({"abc x3", "abcabcabc"});
  return corpus;
}

// ---- writer and encoder ---------------------------------------------------------------

TEST(ZipCrc, MatchesKnownValues) {
  // For no input, the initial value and the final inversion of CRC-32 cancel out, leaving 0.
  EXPECT_EQ(zip_crc32(""), 0u);
  EXPECT_EQ(zip_crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(zip_crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// Compares 806 slices with the oracle: lengths 0 to 200 at four offsets, the whole buffer, and one
// long slice with an odd start and length. An implementation that handles several bytes at a time
// has its heads and tails exercised.
TEST(ZipCrc, AgreesWithZlibAtEveryLengthAndAlignment) {
  const std::string bytes = random_bytes(1 << 20, 17);
  // The views point into bytes, which must stay alive and unchanged until the last comparison.
  std::vector<std::string_view> pieces;
  for (const std::size_t offset : {0, 1, 3, 7})
    for (std::size_t length = 0; length <= 200; ++length) pieces.push_back(std::string_view(bytes).substr(offset, length));
  pieces.push_back(bytes);
  pieces.push_back(std::string_view(bytes).substr(5, 100'003));
  std::string request;
  for (const auto piece : pieces) request += to_base64(std::string(piece)) + "\n";
  const auto result = qvtest::run_oracle("zip_oracle.py", {"crc32"}, request);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Blank lines can be dropped here since even an empty piece has a checksum to print. The size
  // check below makes sure replies and pieces still line up before they are compared by index.
  const auto out = lines(result.out);
  ASSERT_EQ(out.size(), pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k)
    EXPECT_EQ(zip_crc32(pieces[k]), std::stoul(out[k], nullptr, 16)) << "piece " << k << " of " << pieces[k].size();
}

TEST(ZipDeflate, GoldenStreams) {
  // abc, then one match of length 6 at distance 3.
  const std::string abc = deflate_fixed("abcabcabc");
  // The count in bits: 3 for the block header, 3 x 8 for the literals, 7 for length 6, 5 for
  // distance 3 and 7 for the end symbol. That makes 46 bits, rounded up to 6 bytes.
  EXPECT_EQ(abc.size(), 6u);
  EXPECT_EQ(inflate(abc, 100).value(), "abcabcabc");
  // One literal, three matches of 258 at distance 1 and the rest in one more.
  const std::string run = deflate_fixed(std::string(1000, 'x'));
  // The last match covers 1000 - 1 - 3 x 258 = 225 bytes. In bits: 3 header, 8 literal, 3 x 13 for
  // the full matches, 18 for the last one with its 5 extra bits, and 7 for the end, so 75 bits or
  // 10 bytes.
  EXPECT_EQ(run.size(), 10u);
  EXPECT_EQ(inflate(run, 1000).value(), std::string(1000, 'x'));
  // Three header bits and the seven zero bits of the end symbol are 10 bits, hence two bytes even
  // for no input. Each of these letters adds 8 more bits: 18 bits need 3 bytes and 26 bits need 4.
  EXPECT_EQ(hex(deflate_fixed("")), "0300");
  EXPECT_EQ(deflate_fixed("a").size(), 3u);
  EXPECT_EQ(deflate_fixed("ab").size(), 4u);
}

TEST(ZipWriter, EmptyArchiveAndOneEmptyEntryAreExactBytes) {
  // With no entries only the 22-byte end record remains: a 4-byte signature followed by 18 zero
  // bytes, written as 36 hex digits.
  EXPECT_EQ(hex(archive_of({})), "504b0506" + std::string(36, '0'));

  const std::string one = archive_of({{"a", ""}});
  // 30 + 1 bytes of local header and name, 46 + 1 of central record and name, and 22 of end
  // record.
  ASSERT_EQ(one.size(), 100u);
  // The time and date fields are constants, which lets this comparison work on any day. The method
  // is 0 because the deflated form of nothing takes 2 bytes and would be larger than the data.
  const std::string local =
      "504b0304" "1400" "0008" "0000" "0000" "215a" "00000000" "00000000" "00000000" "0100" "0000" "61";
  const std::string central = "504b0102" "1400" "1400" "0008" "0000" "0000" "215a" "00000000" "00000000"
                              "00000000" "0100" "0000" "0000" "0000" "0000" "00000000" "00000000" "61";
  // One entry in both counts, then the size of the directory, 0x2f = 46 + 1, and its offset, 0x1f
  // = 30 + 1.
  const std::string end = "504b0506" "0000" "0000" "0100" "0100" "2f000000" "1f000000" "0000";
  EXPECT_EQ(hex(one), local + central + end);
}

TEST(ZipWriter, ChoosesMethodByCompressedSizeAndPointsAtHeaders) {
  const std::string random = random_bytes(4000, 11);
  const std::string archive =
      archive_of({{"wpmz/template.kml", "abcabcabc"}, {"x", "ab"}, {"r.bin", random}, {"run", std::string(1000, 'q')}});
  // Walk the central directory: method per entry, and each offset hits a local header.
  const std::size_t end = archive.size() - 22;
  ASSERT_EQ(get32(archive, end), 0x06054B50u);
  std::size_t at = get32(archive, end + 16);
  // An entry is deflated only where that makes it smaller. "abcabcabc" shrinks from 9 to 6 bytes
  // and the run from 1000 to 10, while "ab" would grow from 2 to 4 and the random bytes would grow
  // too, so those two are stored.
  const std::uint32_t expected_methods[] = {8, 0, 0, 8};
  const std::uint32_t expected_sizes[] = {6, 2, 4000, 10};
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(get32(archive, at), 0x02014B50u);
    // In a central record the method is at offset 10, the compressed size at 20 and the local
    // header's position at 42. A local header has its method at offset 8, and both copies must
    // agree.
    EXPECT_EQ(get16(archive, at + 10), expected_methods[k]) << k;
    EXPECT_EQ(get32(archive, at + 20), expected_sizes[k]) << k;
    const std::uint32_t local = get32(archive, at + 42);
    EXPECT_EQ(get32(archive, local), 0x04034B50u) << k;
    EXPECT_EQ(get16(archive, local + 8), expected_methods[k]) << k;
    // Steps over the 46 fixed bytes and the name only. Landing exactly on the end record after the
    // loop shows that the writer adds no extra fields or entry comments.
    at += 46 + get16(archive, at + 28);
  }
  EXPECT_EQ(at, end);
}

// Two separate runs must agree, so nothing such as the clock or leftover state may reach the
// output.
TEST(ZipWriter, SameInputGivesSameBytes) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"wpmz/template.kml", wpml_like_text(50'000, 21)}, {"wpmz/waylines.wpml", wpml_like_text(30'000, 22)}};
  EXPECT_EQ(archive_of(entries), archive_of(entries));
}

TEST(ZipWriter, ArchivesPassPythonUnzipAndBsdtar) {
  // Each entry covers a different case: compressible text, no data, incompressible noise, one long
  // run of a high byte, and a name outside ASCII, which the tools must read as UTF-8.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"wpmz/template.kml", wpml_like_text(120'000, 31)},
      {"wpmz/waylines.wpml", wpml_like_text(90'000, 32)},
      {"empty.txt", ""},
      {"noise.bin", random_bytes(20'000, 33)},
      {"runs/ff.bin", std::string(70'000, '\xff')},
      {"Zürich_overview.kml", "<kml>ä</kml><kml>ä</kml><kml>ä</kml>"},
  };
  const std::string archive = archive_of(entries);
  const auto checked = qvtest::run_oracle("zip_oracle.py", {"check-zip"}, archive);
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  const auto out = lines(checked.out);
  // The reply has one status line followed by one line per entry, hence the index k + 1 below.
  ASSERT_EQ(out.size(), entries.size() + 1);
  EXPECT_EQ(out[0], "None");
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // The data field of empty.txt is empty. Because split keeps empty pieces, that line still has
    // two fields.
    const auto fields = split(out[k + 1], '\t');
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(from_base64(fields[0]), entries[k].first);
    // Comparing inside EXPECT_TRUE keeps a failure short: it prints the entry name instead of two
    // long strings.
    EXPECT_TRUE(from_base64(fields[1]) == entries[k].second) << entries[k].first;
  }

  const std::string dir = qvtest::temp_dir();
  qvtest::write_file(dir + "/ours.zip", archive);
  const auto unzip = qvtest::run_command({"unzip", "-t", dir + "/ours.zip"});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  const auto tar = qvtest::run_command({"bsdtar", "-tvf", dir + "/ours.zip"});
  EXPECT_EQ(tar.exit_code, 0) << tar.err;
  for (const auto& [name, data] : entries) EXPECT_NE(tar.out.find(name), std::string::npos) << name;
  // bsdtar also unpacks, so every byte goes through a third decoder.
  const auto unpacked = qvtest::run_command({"bsdtar", "-xf", dir + "/ours.zip", "-C", dir});
  // Reading the files back makes sense only after a complete unpack, so a failure here ends the
  // test. The files land next to ours.zip, and no entry has that name.
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  for (const auto& [name, data] : entries) EXPECT_TRUE(qvtest::read_file(dir + "/" + name) == data) << name;
}

TEST(ZipDeflate, EveryStreamInflatesWithZlibAndOurs) {
  const auto corpus = encoder_corpus();
  std::string request;
  std::vector<std::string> streams;
  for (const auto& sample : corpus) {
    // The streams are kept so that zlib and our inflate decode the very same bytes.
    streams.push_back(deflate_fixed(sample.data));
    request += to_base64(streams.back()) + "\n";
  }
  const auto result = qvtest::run_oracle("zip_oracle.py", {"raw-inflate"}, request);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The empty sample inflates to nothing, so its reply line is blank. The helper lines() would
  // drop it and shift every later sample by one. The final newline adds an extra empty piece,
  // which is why the size check is "at least".
  const auto out = split(result.out, '\n');
  ASSERT_GE(out.size(), corpus.size());
  for (std::size_t k = 0; k < corpus.size(); ++k) {
    EXPECT_TRUE(from_base64(out[k]) == corpus[k].data) << corpus[k].label;
    // The cap is the exact size of the sample, so one byte too many is an error as well. The
    // fallback is "?" and not "", since an empty string would hide a failure on the empty sample.
    EXPECT_TRUE(inflate(streams[k], corpus[k].data.size()).value_or("?") == corpus[k].data) << corpus[k].label;
  }
}

// An archive's bytes follow from these streams: the encoder may get faster, never
// emit other bytes. Recorded from the encoder that kept its whole input's history.
TEST(ZipDeflate, StreamsStayByteForByte) {
  // Maps a sample's label to the SHA-256 of its stream. The lookup uses at(), which throws for a
  // label that is not listed, so a new sample can't slip through unchecked.
  const std::map<std::string, std::string> recorded = {
      {"run 0", "9b4fb24edd6d1d8830e272398263cdbf026b97392cc35387b991dc0248a628f9"},
      {"run 1", "4a7e1920b9c921bb58b2e26d21e3fc401ff1eee08a7fe91270034488e8d14e9e"},
      {"run 2", "ffd95f3643bcf94142e7f518f9f8affea9ec632e47af560e5076883ec2d6a80b"},
      {"run 3", "0ef8effe1533595527c214ddab83421f61c840d126e42dfa593519d73fbd7e70"},
      {"run 4", "178ca3278618c91f2e83fc1f266976cc3db81d873a04acc792b9b4a94861fa3c"},
      {"run 5", "175a3c952ecea725a0c05860c9f950c8c5d3d465a0a7abe688c6e4fd467d8ad0"},
      {"run 7", "fdebf69bf8af9e792ee8ec27b4f37d74597159be4ec9d6b0eb44a2423165cb32"},
      {"run 258", "2760106a9fb45bb70d5060a23b27b0c4dec413230bd0d55cb074bda31b193476"},
      {"run 259", "ab8080bfa6f1bf528a0270467131fa0ffa66726858776c50f0eee7c8be63f957"},
      {"run 1000", "c35cfd2bfb3ba5b299940362d4ac030eb7dd1b122789d588a1da3f33d0ef4c68"},
      {"wpml 200k", "a4cb3213bd19d657853a9594fb509a96e57791b71b6573ec24236f7f83e16842"},
      {"wpml 7k", "8903a72081ae215a4775c93ce2d18dcaf68b401bd416e17b5086c5d4fb6114bd"},
      {"random 70k", "1eb431144b205c4ce087835979bcfd61becb0a5e69d160f13d8d18ed43430865"},
      {"random 5", "a6631319a1d51f7fa2fab8f7a32d8ac30bb45a308037b8047fe01a0653c40500"},
      {"hash collisions 100k", "7abb82374ed372d0cd5544d89b80535453c019431f3731d21105d068d5074d8d"},
      {"distance 32768", "663b0daaa7e4f491825e2a8aa019f2b6b76b40ad8b120ae26e37e151b24d937f"},
      {"distance 32769", "31e243eee0aec0f832400e5fa3c33000b5d47f4710c8d57f8289142234f2008d"},
      {"mixed runs", "a47b525ed17b7b5b555c25ded342855f34d9cfc1c6ac455b9df8c04e6ffc797f"},
      {"abc x3", "8024db292738752aea642a4a1a33aa86a04e6a16c2804cd0b706d5dc8ab33370"},
  };
  for (const auto& sample : encoder_corpus())
    EXPECT_EQ(sha256_hex(deflate_fixed(sample.data)), recorded.at(sample.label)) << sample.label;
}

TEST(ZipDeflate, IncompressibleEntriesAreStored) {
  const std::string noise = random_bytes(10'000, 41);
  // The fixed code spends 8 bits on bytes up to 143 and 9 bits on the rest. Random bytes therefore
  // average about 8.44 bits each, and 10,000 of them grow to roughly 10,500.
  EXPECT_GT(deflate_fixed(noise).size(), noise.size());
  const auto back = read_zip(archive_of({{"n", noise}}), 1'000'000);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->at(0).data == noise);
}

// Packing an entry first and appending it later must give the same archive as adding it directly,
// whatever method is chosen. Name checks belong to the packing step, which reports a bad name
// before a writer is involved.
TEST(ZipWriter, PackedEntriesAppendToTheSameBytesAsAddedOnes) {
  // Deflated, stored (incompressible, too short) and empty entries.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& sample : encoder_corpus()) entries.emplace_back("e/" + sample.label, sample.data);
  entries.emplace_back("short", "ab");
  entries.emplace_back("empty", "");

  ZipWriter writer;
  for (const auto& [name, data] : entries) {
    const auto packed = pack_zip_entry(name, data);
    ASSERT_TRUE(packed.has_value()) << name;
    // The checksum and size describe the original data, also when the packed bytes are deflated.
    EXPECT_EQ(packed->crc, zip_crc32(data)) << name;
    EXPECT_EQ(packed->size, data.size()) << name;
    append_packed_zip_entry(writer, *packed);
  }
  EXPECT_EQ(*finish_zip(std::move(writer)), archive_of(entries));

  const auto refused = pack_zip_entry("a/../../evil", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "An archive entry name must be a relative path without \"..\", a drive letter or backslashes.");
}

TEST(ZipNames, SafeRelativePaths) {
  struct Case {
    const char* name;
    bool safe;
  };
  // ".." is refused only as a whole path component: "a..b/c" and "..a/b" pass, "a/.." does not. A
  // drive letter is refused even without a slash after it, as in "c:x".
  const Case cases[] = {
      {"wpmz/template.kml", true}, {"a", true},           {"a..b/c", true},     {"..a/b", true},
      {"", false},                 {"/etc/passwd", false}, {"\\x", false},       {"C:/x", false},
      {"c:x", false},              {"..", false},          {"a/../b", false},    {"a/..", false},
      {"../a", false},             {"a\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_zip_entry_name(c.name), c.safe) << c.name;
  // The explicit length is needed: built from a plain C string, the view would stop at the zero
  // byte and test only "a", which is allowed.
  EXPECT_FALSE(is_safe_zip_entry_name(std::string_view("a\0b", 3)));

  ZipWriter writer;
  const auto refused = add_zip_entry(writer, "../evil", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "An archive entry name must be a relative path without \"..\", a drive letter or backslashes.");
  // A refused entry leaves nothing behind, neither part of a header nor a raised count, so the
  // writer can still be used.
  EXPECT_TRUE(writer.data.empty());
  EXPECT_EQ(writer.count, 0u);
}

TEST(ZipWriter, RefusesMoreEntriesThanTheCountFieldHolds) {
  ZipWriter writer;
  // 65535 is the largest value of a 16-bit count. The same name is used throughout, so the writer
  // also has to accept duplicates.
  for (int k = 0; k < 65535; ++k) ASSERT_TRUE(add_zip_entry(writer, "e", "").has_value());
  // finish_zip takes the writer over, so the full archive is finished from a copy while the
  // original goes on to one entry more.
  ZipWriter full = writer;
  EXPECT_TRUE(finish_zip(std::move(full)).has_value());
  // The extra entry is still accepted; the limit is reported by finish_zip, not by add_zip_entry.
  ASSERT_TRUE(add_zip_entry(writer, "e", "").has_value());
  const auto refused = finish_zip(std::move(writer));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The archive is too large for the ZIP format; export fewer or smaller missions at a time.");
}

// ---- reader and inflate --------------------------------------------------------------------

TEST(ZipReader, ReadsBackWhatTheWriterWrote) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"wpmz/template.kml", wpml_like_text(40'000, 51)}, {"b", "ab"}, {"c", ""}, {"d", random_bytes(3000, 52)}};
  const auto back = read_zip(archive_of(entries), 5'242'880);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    EXPECT_EQ(back->at(k).name, entries[k].first);
    EXPECT_TRUE(back->at(k).data == entries[k].second) << entries[k].first;
  }
}

TEST(ZipInflate, ReproducesZlibStreamsOfEveryLevelAndStrategy) {
  // Patterns of period 1 to 9 in runs of every copy length: the short-distance copies.
  std::string periodic;
  // The run lengths go 3, 40, 77 and so on up to 299, counted in bytes and not in repeats of the
  // pattern. A run longer than its period makes a copy read bytes that the same copy has just
  // written, so a plain block copy would give wrong output.
  for (std::size_t period = 1; period <= 9; ++period)
    for (std::size_t run = 3; run <= 300; run += 37) {
      const std::string pattern = random_bytes(period, static_cast<std::uint32_t>(64 + period));
      for (std::size_t k = 0; k < run; ++k) periodic.push_back(pattern[k % period]);
    }
  const std::vector<std::string> inputs = {wpml_like_text(60'000, 61), random_bytes(20'000, 62),
                                           hash_colliding_bytes(30'000, 63), std::string(5000, 'k'), "", "a",
                                           periodic};
  std::string request;
  for (const auto& input : inputs) request += to_base64(input) + "\n";
  const auto result = qvtest::run_oracle("zip_oracle.py", {"raw-streams"}, request);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  int checked = 0;
  for (const auto& line : lines(result.out)) {
    // A reply line holds the index of the input, a description of the zlib settings and the stream
    // in base64. The order of the lines therefore doesn't matter.
    const auto fields = split(line, '\t');
    ASSERT_EQ(fields.size(), 3u);
    const std::string& input = inputs.at(std::stoul(fields[0]));
    const auto out = inflate(from_base64(fields[2]), input.size());
    ASSERT_TRUE(out.has_value()) << fields[0] << " " << fields[1] << ": " << out.error();
    EXPECT_TRUE(*out == input) << fields[0] << " " << fields[1];
    ++checked;
  }
  // 100 streams for each of the seven inputs, 700 in all. Without this count an empty or short
  // reply would pass, since the loop would simply check less.
  EXPECT_EQ(checked, static_cast<int>(inputs.size()) * 10 * 5 * 2);
}

// Damaged streams: whatever zlib reads as a complete stream, we read to the same
// bytes (we are more lenient, never less), and nothing else crashes or overruns.
TEST(ZipInflate, AcceptsEveryDamagedStreamZlibAccepts) {
  std::vector<std::string> bases = {deflate_fixed(wpml_like_text(3000, 80))};
  // Dynamic and stored blocks from zlib itself.
  const auto made = qvtest::run_oracle("zip_oracle.py", {"raw-streams"}, to_base64(wpml_like_text(3000, 81)) + "\n");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const auto& line : lines(made.out)) {
    const auto fields = split(line, '\t');
    // These labels must match the oracle's text to the letter. If one no longer does, its stream
    // is not collected and the size check below fails.
    if (fields[1] == "level 6 default wbits -15" || fields[1] == "level 0 default wbits -15" ||
        fields[1] == "level 1 huffman wbits -15")
      bases.push_back(from_base64(fields[2]));
  }
  ASSERT_EQ(bases.size(), 4u);
  std::mt19937 rng(91);
  std::vector<std::string> damaged;
  for (int k = 0; k < 2000; ++k) {
    // The four base streams take turns, so each is damaged 500 times.
    std::string s = bases[k % bases.size()];
    const int flips = 1 + static_cast<int>(rng() % 3);
    // Flips one to three bits. Two flips can hit the same bit and cancel, so a few streams may
    // come out undamaged.
    for (int f = 0; f < flips; ++f) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
    // About one stream in four is also cut to a random shorter length, which may be zero.
    if (rng() % 4 == 0) s.resize(rng() % s.size());
    damaged.push_back(s);
  }
  std::string request;
  for (const auto& s : damaged) request += to_base64(s) + "\n";
  const auto verdicts = qvtest::run_oracle("zip_oracle.py", {"raw-verdicts"}, request);
  ASSERT_EQ(verdicts.exit_code, 0) << verdicts.err;
  const auto out = lines(verdicts.out);
  ASSERT_EQ(out.size(), damaged.size());
  int zlib_accepted = 0;
  for (std::size_t k = 0; k < damaged.size(); ++k) {
    // Runs before the verdict is looked at, so streams that zlib rejects go through our decoder
    // too. For those, any result will do as long as the call returns.
    const auto ours = inflate(damaged[k], 1'000'000);
    if (out[k] == "bad") continue;
    ++zlib_accepted;
    ASSERT_TRUE(ours.has_value()) << k << ": " << ours.error();
    // An accepted reply has three characters in front of the base64 of the decoded bytes.
    EXPECT_TRUE(*ours == from_base64(out[k].substr(3))) << k;
  }
  // Guards against damage so heavy that zlib accepts almost nothing, which would leave the
  // comparison above with little to check.
  EXPECT_GT(zlib_accepted, 100) << "the damage should leave many streams readable";
}

TEST(ZipReader, ReadsArchivesOfZipAndPythonZipfile) {
  const std::string text = wpml_like_text(30'000, 71);
  const std::string noise = random_bytes(2'000, 72);
  // Python, seekable and streaming (data descriptors, sizes only in the central record).
  for (const std::string mode : {"seek", "stream"}) {
    std::string request;
    // Each request line is name, data and method, separated by tabs. A folder is a name ending in
    // a slash with empty data, so two tabs stand side by side.
    request += to_base64("wpmz/") + "\t\tstored\n";
    request += to_base64("wpmz/template.kml") + "\t" + to_base64(text) + "\tdeflated\n";
    request += to_base64("noise.bin") + "\t" + to_base64(noise) + "\tstored\n";
    request += to_base64("empty") + "\t\tdeflated\n";
    const auto made = qvtest::run_oracle("zip_oracle.py", {"write-zip", mode}, request);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string archive = from_base64(made.out);
    if (mode == "stream") {
      // Offset 6 is the flags field of the first local header. Bit 3 (value 8) says that checksum
      // and sizes follow the data, which makes the local header no source for them.
      EXPECT_NE(get16(archive, 6) & 8, 0u) << "data descriptor flag";
    }
    const auto back = read_zip(archive, 1'000'000);
    ASSERT_TRUE(back.has_value()) << mode << ": " << back.error();
    ASSERT_EQ(back->size(), 3u) << "the directory entry is skipped";
    EXPECT_EQ(back->at(0).name, "wpmz/template.kml");
    EXPECT_TRUE(back->at(0).data == text);
    EXPECT_TRUE(back->at(1).data == noise);
    EXPECT_EQ(back->at(2).name, "empty");
    EXPECT_EQ(back->at(2).data, "");
  }

  // Info-ZIP's zip, from files on disk (with a folder entry), at two levels.
  const std::string dir = qvtest::temp_dir();
  qvtest::run_command({"mkdir", "-p", dir + "/in/wpmz"});
  qvtest::write_file(dir + "/in/wpmz/template.kml", text);
  qvtest::write_file(dir + "/in/noise.bin", noise);
  for (const std::string level : {"-1", "-9"}) {
    const std::string zip_path = dir + "/z" + level + ".zip";
    // Changing into the folder first keeps the stored names relative to it, such as
    // wpmz/template.kml, instead of containing the temporary path.
    const auto made = qvtest::run_command({"sh", "-c", "cd '" + dir + "/in' && zip -q -r " + level + " '" + zip_path + "' ."});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto back = read_zip(qvtest::read_file(zip_path), 1'000'000);
    ASSERT_TRUE(back.has_value()) << back.error();
    // A map, because the order in which zip walks a folder is not fixed.
    std::map<std::string, std::string> files;
    for (const auto& e : *back) files[e.name] = e.data;
    EXPECT_TRUE(files["wpmz/template.kml"] == text);
    EXPECT_TRUE(files["noise.bin"] == noise);
    // A missing file already fails above, since the lookup would create it with empty contents.
    // This count catches the opposite: extra entries, such as the folder itself.
    EXPECT_EQ(files.size(), 2u);
  }
  // zip writing to a pipe uses data descriptors too.
  const auto piped = qvtest::run_command({"sh", "-c", "cd '" + dir + "/in' && cat wpmz/template.kml | zip -q - -"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  const auto back = read_zip(piped.out, 1'000'000);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE(back->at(0).data == text);
}

// Hand-built archive: one entry per (name, stored bytes, method, crc, unpacked size).
struct RawEntry {
  std::string name;
  std::string stored;
  // Method, checksum and size are written as given and never checked against the stored bytes, so
  // a test can make any of them wrong.
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
};

// Local headers with their data and the central records grow in two separate strings, joined at
// the end. An entry's offset is the length of the first string before its header is added, which
// stays right because that string comes first in the archive.
std::string raw_archive(const std::vector<RawEntry>& entries, const std::string& comment = "") {
  std::string data, central;
  for (const auto& e : entries) {
    const auto offset = static_cast<std::uint32_t>(data.size());
    put32(data, 0x04034B50);
    put16(data, 20), put16(data, 0), put16(data, e.method), put16(data, 0), put16(data, 0);
    // The compressed size is always the real length of the stored bytes. To make that field wrong,
    // a test has to patch the finished archive.
    put32(data, e.crc), put32(data, e.stored.size()), put32(data, e.size);
    put16(data, e.name.size()), put16(data, 0);
    data += e.name + e.stored;
    put32(central, 0x02014B50);
    put16(central, 20), put16(central, 20), put16(central, 0), put16(central, e.method), put16(central, 0),
        put16(central, 0);
    put32(central, e.crc), put32(central, e.stored.size()), put32(central, e.size);
    // After the name length come four empty fields, then the external attributes and the local
    // offset, which completes the 46 fixed bytes before the name.
    put16(central, e.name.size()), put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
    put32(central, 0), put32(central, offset);
    central += e.name;
  }
  std::string out = data + central;
  put32(out, 0x06054B50);
  put16(out, 0), put16(out, 0), put16(out, entries.size()), put16(out, entries.size());
  put32(out, central.size()), put32(out, data.size()), put16(out, comment.size());
  return out + comment;
}

RawEntry stored_entry(std::string name, std::string data) {
  // Checksum and size are taken before data is moved into the result, as the moved-from string
  // can't be relied on afterwards.
  const std::uint32_t crc = zip_crc32(data);
  const auto size = static_cast<std::uint32_t>(data.size());
  return {std::move(name), std::move(data), 0, crc, size};
}

// Checksum and size are those of the unpacked data, while the stored bytes are the stream. Method
// 8 is DEFLATE.
RawEntry deflated_entry(std::string name, const std::string& data) {
  return {std::move(name), deflate_fixed(data), 8, zip_crc32(data), static_cast<std::uint32_t>(data.size())};
}

TEST(ZipReader, EveryErrorText) {
  const std::string good = raw_archive({stored_entry("a.txt", "hello")});
  // The start of the only central record, counted back over the end record, the 46 fixed bytes and
  // the name "a.txt". The archive is 113 bytes long, so this is 40, which is also 30 + 5 + 5 for
  // the local part.
  const std::size_t central = good.size() - 22 - 46 - 5;

  std::string bad_central = good;
  bad_central[central] = 'X';
  std::string bad_local = good;
  bad_local[0] = 'X';
  std::string local_out_of_range = good;
  // Points the central record at byte 111 of 113, where not even a signature fits.
  set32(local_out_of_range, central + 42, static_cast<std::uint32_t>(good.size() - 2));
  // A local signature in the archive comment, with no room for the 30 fixed bytes.
  std::string local_cut = raw_archive({stored_entry("a.txt", "hello")}, std::string("PK\x03\x04", 4) + "0123456789");
  // The comment begins right where the plain archive ended, at byte 113. The signature is found
  // there, but only 14 bytes are left.
  set32(local_cut, central + 42, static_cast<std::uint32_t>(good.size()));
  std::string data_past_end = good;
  set32(data_past_end, central + 20, 1000);
  std::string name_past_end = good;
  set16(name_past_end, central + 28, 200);
  std::string directory_past_end = good;
  // Six bytes from the end is offset 16 of the end record, the start of the directory. The new
  // value leaves three bytes, too few for a signature.
  set32(directory_past_end, good.size() - 6, static_cast<std::uint32_t>(good.size() - 3));
  std::string central_cut = good;
  // Points into the middle of the central record. The signature is checked before the length, so
  // this reports a bad directory and not a truncated file.
  set32(central_cut, good.size() - 6, static_cast<std::uint32_t>(good.size() - 22 - 10));
  // An end record 22 bytes from the end still needs its offset field inside.
  std::string sixty_one = raw_archive({});
  // Only the count is changed; there are no records behind it. The limit of 60 must therefore be
  // applied before the directory is read.
  set16(sixty_one, 10, 61);

  RawEntry method12 = stored_entry("m", "x");
  method12.method = 12;
  RawEntry too_big = stored_entry("big", "x");
  // One more than the cap of 100 that every case below is read with. The stored data is a single
  // byte, so it is the recorded size that is refused.
  too_big.size = 101;

  struct Case {
    const char* label;
    std::string archive;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "not a zip file"},
      {"21 bytes", std::string(21, 'P'), "not a zip file"},
      {"no end record", std::string(500, 'x'), "not a zip file"},
      {"61 entries", sixty_one, "The file contains too many entries."},
      {"central offset past end", directory_past_end, "truncated zip"},
      {"central record cut", central_cut, "bad zip directory"},
      {"central name past end", name_past_end, "truncated zip"},
      {"bad central signature", bad_central, "bad zip directory"},
      {"local header past end", local_out_of_range, "truncated zip"},
      {"local header cut", local_cut, "truncated zip"},
      {"bad local signature", bad_local, "bad zip entry"},
      {"data past end", data_past_end, "truncated zip"},
      {"method 12", raw_archive({method12}), "unsupported zip compression"},
      {"size above cap", raw_archive({too_big}), "A file inside the archive is too large."},
      {"inflate error passed on", raw_archive({{"d", "\x07", 8, 0, 1}}), "bad block type"},
  };
  for (const auto& c : cases) {
    const auto r = read_zip(c.archive, 100);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error(), c.error) << c.label;
  }
}

TEST(ZipReader, CentralRecordCutShortIsTruncated) {
  // Signature present but the 46 fixed bytes run past the end.
  std::string archive = raw_archive({});
  // The signature and ten zero bytes are 14 bytes, and with the 22-byte end record only 36 follow
  // the directory offset, fewer than a full record.
  std::string cut = "PK\x01\x02" + std::string(10, '\0');
  std::string out = cut + archive;
  // The end record must announce one entry at offset 0; with a count of 0 the broken record would
  // not be read at all.
  set16(out, out.size() - 22 + 10, 1);
  set32(out, out.size() - 22 + 16, 0);
  // The end record itself sits 14 bytes after the signature, so 46 bytes reach past the input.
  const auto r = read_zip(out, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "truncated zip");
}

// Writes DEFLATE bits by hand, for streams no encoder would make.
struct StreamBits {
  // Full bytes are in out, and the bits of an unfinished byte wait in acc. Between calls count is
  // below 8.
  std::string out;
  std::uint32_t acc = 0;
  unsigned count = 0;
  void put(std::uint32_t value, unsigned n) {  // an n-bit field, least significant bit first
    for (unsigned k = 0; k < n; ++k) {
      acc |= ((value >> k) & 1u) << count;
      // Bytes fill from their lowest bit upwards, which is the order in which DEFLATE reads them.
      if (++count == 8) {
        out.push_back(static_cast<char>(acc));
        acc = 0;
        count = 0;
      }
    }
  }
  void code(std::uint32_t value, unsigned n) {  // a Huffman code, first bit first
    // Goes from the top bit down, because Huffman codes are packed the other way round from number
    // fields. Code 16 in 5 bits is 10000 and its 1 must come first.
    for (unsigned k = n; k-- > 0;) put((value >> k) & 1u, 1);
  }
  std::string finish() {
    // Works on a copy and leaves the pending bits alone, so finish can be called without ending
    // the stream.
    std::string done = out;
    if (count) done.push_back(static_cast<char>(acc));
    return done + std::string(4, '\0');  // padding, so running out is never the error
  }
};

// Canonical codes (value, length) for a list of code lengths.
std::vector<std::pair<std::uint32_t, unsigned>> canonical_codes(const std::vector<unsigned>& lengths) {
  unsigned counts[16] = {};
  for (const unsigned len : lengths) counts[len]++;
  // Symbols of length 0 are unused and must not push up the first code of length 1.
  counts[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (unsigned len = 1; len < 16; ++len) {
    // The first code of each length follows the last code of the shorter one, with a zero bit
    // added. Lengths 1, 2, 2 give next[1] = 0 and next[2] = (0 + 1) << 1 = 2, so the codes are 0,
    // 10 and 11.
    code = (code + counts[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<std::pair<std::uint32_t, unsigned>> out;
  // Codes of equal length are handed out in symbol order. With 288 lengths of 9, symbol 286 simply
  // gets code 286. An unused symbol gets the pair (0, 0).
  for (const unsigned len : lengths) out.push_back({len ? next[len]++ : 0, len});
  return out;
}

// Dynamic block header in which every code-length symbol has a 5-bit code (its value).
void dynamic_header(StreamBits& bits, const std::vector<unsigned>& lit, const std::vector<unsigned>& dist) {
  // Final block bit, then block type 2.
  bits.put(1, 1), bits.put(2, 2);
  // The counts are sent less 257 and less 1, in five bits each. The lists must therefore hold 257
  // to 288 and 1 to 32 lengths; here 288 and 32 both give 31.
  bits.put(static_cast<std::uint32_t>(lit.size() - 257), 5), bits.put(static_cast<std::uint32_t>(dist.size() - 1), 5);
  // Sent less 4, so 15 announces all 19 code-length symbols. With 5 bits each they get the codes 0
  // to 18 in order, which is why a length can be written as its own code below.
  bits.put(15, 4);
  for (int k = 0; k < 19; ++k) bits.put(5, 3);
  for (const unsigned len : lit) bits.code(len, 5);
  for (const unsigned len : dist) bits.code(len, 5);
}

TEST(ZipInflate, EveryErrorText) {
  const std::string fixed_hello = deflate_fixed("hello hello hello hello");

  // 288 literal/length codes of 9 bits and 32 distance codes of 5 bits.
  const std::vector<unsigned> lit(288, 9), dist(32, 5);
  const auto lit_codes = canonical_codes(lit), dist_codes = canonical_codes(dist);
  StreamBits length_286;
  dynamic_header(length_286, lit, dist);
  length_286.code(lit_codes[286].first, 9);
  StreamBits distance_30;
  dynamic_header(distance_30, lit, dist);
  // A literal comes first so that there is output to copy from, then symbol 257 for length 3. The
  // distance symbol is then the only thing wrong.
  distance_30.code(lit_codes['a'].first, 9);
  distance_30.code(lit_codes[257].first, 9);
  distance_30.code(dist_codes[30].first, 5);

  // Announces the smallest counts, 257 literal/length and 1 distance code, so 258 lengths must
  // follow. The caller writes those lengths itself.
  auto lengths_header = [](StreamBits& bits) {
    bits.put(1, 1), bits.put(2, 2), bits.put(0, 5), bits.put(0, 5), bits.put(15, 4);
    for (int k = 0; k < 19; ++k) bits.put(5, 3);
  };
  StreamBits repeat_first;
  lengths_header(repeat_first);
  // Symbol 16 repeats the previous length, but it is the very first symbol, so there is none.
  repeat_first.code(16, 5), repeat_first.put(0, 2);
  StreamBits repeat_overrun;  // 257 + 1 lengths announced, 276 given
  lengths_header(repeat_overrun);
  // Symbol 18 with 127 in its seven extra bits stands for 11 + 127 = 138 zeros. Two of them exceed
  // the 258 lengths announced.
  repeat_overrun.code(18, 5), repeat_overrun.put(127, 7);
  repeat_overrun.code(18, 5), repeat_overrun.put(127, 7);
  StreamBits repeat_ok;  // 8, then 16 repeating it 6 times, then zeros to the end: valid lengths
  lengths_header(repeat_ok);
  // Symbol 16 with 3 in its extra bits repeats 3 + 3 = 6 times, making seven lengths of 8. The
  // zeros are 138 and 11 + 102 = 113, and 7 + 138 + 113 is exactly 258.
  repeat_ok.code(8, 5), repeat_ok.code(16, 5), repeat_ok.put(3, 2);
  repeat_ok.code(18, 5), repeat_ok.put(127, 7), repeat_ok.code(18, 5), repeat_ok.put(102, 7);
  repeat_ok.put(0xFFFF, 16);  // the seven literal codes are 00000000 to 00000110

  struct Case {
    const char* label;
    std::string stream;
    std::uint64_t cap;
    const char* error;
  };
  // Streams that contain zero bytes are given with their length, because a string built from a
  // plain literal would end at the first zero. The cap matters in just two rows, where it is 4 and
  // 10.
  const Case cases[] = {
      {"empty", "", 100, "truncated deflate stream"},
      {"block type 3", "\x07", 100, "bad block type"},
      {"stored length cut", std::string("\x01\x05\x00", 3), 100, "truncated"},
      {"stored bytes past input", std::string("\x01\x05\x00\xFA\xFF" "abc", 8), 100, "bad stored block"},
      {"stored bytes past cap", std::string("\x01\x05\x00\xFA\xFF" "abcde", 10), 4, "bad stored block"},
      {"fixed block cut", fixed_hello.substr(0, 3), 100, "truncated deflate stream"},
      {"output past cap", fixed_hello, 10, "decompressed data too large"},
      // Fixed code 11000110 (symbol 286) right after the block header.
      {"fixed length symbol 286", std::string("\x1B\x03", 2), 100, "bad length symbol"},
      {"dynamic length symbol 286", length_286.finish(), 100, "bad length symbol"},
      {"distance symbol 30", distance_30.finish(), 100, "bad distance symbol"},
      // Length 3 at distance 1 with no output yet.
      {"distance before start", std::string("\x03\x02", 2), 100, "bad distance"},
      {"repeat with no previous length", repeat_first.finish(), 100, "bad repeat"},
      {"repeat past the lengths", repeat_overrun.finish(), 100, "bad repeat"},
      // Past the lengths, the literal code has no code for the bits that follow.
      {"no code matches", repeat_ok.finish(), 100, "bad Huffman code"},
      // A code-length code without any code.
      {"empty code", std::string("\x05\x00\x00\x00\x00\x00", 6), 100, "bad Huffman code"},
  };
  // Each stream is tried with no hint, a hint equal to the cap and one far above it. The error
  // must be the same whatever was expected about the size.
  for (const auto& c : cases)
    for (const std::uint64_t size_hint : {std::uint64_t{0}, c.cap, std::uint64_t{1} << 20}) {
      const auto r = inflate(c.stream, c.cap, size_hint);
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error(), c.error) << c.label << ", size hint " << size_hint;
    }
}

TEST(ZipInflate, SizeHintNeverChangesTheResultOrLiftsTheCap) {
  const std::string text = wpml_like_text(100'000, 71);
  const std::string stream = deflate_fixed(text);
  // The hints lie below, exactly at, just above and far beyond the real size of 100,000.
  for (const std::uint64_t size_hint : {0, 1, 65'536, 99'999, 100'000, 100'001, 10'000'000}) {
    EXPECT_TRUE(inflate(stream, 100'000, size_hint).value_or("?") == text) << size_hint;
    // A cap one byte short must fail for each hint, even one that promises far more than the cap.
    const auto capped = inflate(stream, 99'999, size_hint);
    ASSERT_FALSE(capped.has_value()) << size_hint;
    EXPECT_EQ(capped.error(), "decompressed data too large") << size_hint;
  }
  // An entry whose recorded size is too small still reads whole.
  RawEntry understated = deflated_entry("w.wpml", text);
  // The recorded size serves as a hint, not as a limit. The checksum still covers the whole text,
  // so the entry reads correctly.
  understated.size = 10;
  const auto read = read_zip(raw_archive({understated}), 1'000'000);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->at(0).data == text);
}

TEST(ZipInflate, LenientWhereStreamsAreHarmless) {
  // NLEN is not compared with LEN; bytes after the final block are ignored.
  EXPECT_EQ(inflate(std::string("\x01\x03\x00\x00\x00" "abc", 8), 10).value(), "abc");
  EXPECT_EQ(inflate(deflate_fixed("hello hello") + "junk", 100).value(), "hello hello");
  // Exactly cap bytes pass.
  EXPECT_EQ(inflate(deflate_fixed(std::string(1000, 'x')), 1000).value().size(), 1000u);
}

TEST(ZipReader, EndRecordSearchAndEntryLimits) {
  // 65535 is the longest comment a 16-bit length can announce, so the end record starts 65,557
  // bytes from the end, the furthest the search has to reach.
  const std::string one = raw_archive({stored_entry("a", "x")}, std::string(65535, 'c'));
  ASSERT_TRUE(read_zip(one, 100).has_value()) << "a maximal comment is searched past";

  std::string buried = raw_archive({stored_entry("a", "x")});
  // These bytes are not recorded as a comment. They push the end record 70,022 bytes from the end,
  // beyond that reach.
  buried += std::string(70'000, 'c');
  EXPECT_EQ(read_zip(buried, 100).error(), "not a zip file");

  std::vector<RawEntry> sixty;
  // 59 folders and one file make exactly 60 entries. Folders count towards the limit although they
  // are left out of the result, so one more folder is enough to be refused.
  for (int k = 0; k < 59; ++k) sixty.push_back(stored_entry("dir" + std::to_string(k) + "/", ""));
  sixty.push_back(stored_entry("wpmz/template.kml", "<kml/>"));
  const auto read = read_zip(raw_archive(sixty), 100);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at(0).name, "wpmz/template.kml");
  sixty.push_back(stored_entry("more/", ""));
  EXPECT_EQ(read_zip(raw_archive(sixty), 100).error(), "The file contains too many entries.");

  // An archive written here (an export of 95 missions: 98 entries) reads whole
  // with the writer's own limit, and as too many for a file brought in.
  std::vector<std::pair<std::string, std::string>> export_like;
  for (int k = 1; k <= 98; ++k) export_like.emplace_back("mission_" + std::to_string(k) + ".kmz", std::to_string(k));
  const std::string written = archive_of(export_like);
  // The third argument replaces the default limit of 60 entries. The same bytes are refused
  // without it below.
  const auto whole = read_zip(written, 100, kMaxWrittenZipEntries);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_EQ(whole->size(), 98u);
  EXPECT_EQ(whole->back().name, "mission_98.kmz");
  EXPECT_EQ(whole->back().data, "98");
  EXPECT_EQ(read_zip(written, 100).error(), "The file contains too many entries.");
}

TEST(ZipReader, CapOnOneEntry) {
  // Exactly as large as the cap used below, which is inclusive for stored and deflated entries
  // alike.
  const std::string data(100, 'y');
  EXPECT_TRUE(read_zip(raw_archive({deflated_entry("a", data)}), 100).has_value());
  EXPECT_TRUE(read_zip(raw_archive({stored_entry("a", data)}), 100).has_value());
  // A deflated entry that understates its size is stopped by inflate.
  RawEntry liar = deflated_entry("a", std::string(101, 'y'));
  // A recorded size of 10 gets the entry past the check of that field, so the cap must hold again
  // while the data is unpacked.
  liar.size = 10;
  EXPECT_EQ(read_zip(raw_archive({liar}), 100).error(), "decompressed data too large");
  // A stored entry is held to the cap by its real size.
  RawEntry stored_liar = stored_entry("a", std::string(101, 'y'));
  stored_liar.size = 10;
  EXPECT_EQ(read_zip(raw_archive({stored_liar}), 100).error(), "A file inside the archive is too large.");
  // A name that is not UTF-8 is repaired.
  const auto latin = read_zip(raw_archive({stored_entry("Z\xFCrich.kml", "k")}), 100);
  ASSERT_TRUE(latin.has_value());
  // The byte FC is not valid UTF-8 and becomes the replacement character U+FFFD, encoded as EF BF
  // BD.
  EXPECT_EQ(latin->at(0).name, "Z\xEF\xBF\xBDrich.kml");
}

TEST(ZipReader, RefusesHostileArchives) {
  const std::string total_error = "The files inside the archive are too large in total.";
  // Three entries of 40 bytes each stay under a cap of 50 alone but not together (100).
  const std::string forty(40, 'w');
  // Two entries add up to 80 and pass; a third brings the total to 120 and is refused, although no
  // single entry exceeds 50. The deflated case shows that unpacked sizes are counted.
  EXPECT_TRUE(read_zip(raw_archive({stored_entry("a", forty), stored_entry("b", forty)}), 50).has_value());
  EXPECT_EQ(read_zip(raw_archive({stored_entry("a", forty), stored_entry("b", forty), stored_entry("c", forty)}), 50)
                .error(),
            total_error);
  EXPECT_EQ(read_zip(raw_archive({deflated_entry("a", forty), deflated_entry("b", forty), deflated_entry("c", forty)}),
                     50)
                .error(),
            total_error);

  // Two central records pointing at the same local header.
  std::string twice = raw_archive({deflated_entry("a", std::string(1000, 'z')), stored_entry("b", "x")});
  const std::size_t end = twice.size() - 22;
  // The first central record takes 46 bytes plus its one-letter name, so the second starts 47
  // bytes into the directory.
  const std::size_t second = get32(twice, end + 16) + 46 + 1;
  // Makes the second record a full copy of the first: same local header, method, checksum and
  // sizes. Each would read correctly alone, and 2,000 bytes are within the limits, so only the
  // overlap is left to refuse.
  set32(twice, second + 42, 0);
  set16(twice, second + 10, 8);
  set32(twice, second + 16, get32(twice, get32(twice, end + 16) + 16));
  set32(twice, second + 20, get32(twice, get32(twice, end + 16) + 20));
  set32(twice, second + 24, 1000);
  EXPECT_EQ(read_zip(twice, 10'000).error(),
            "The archive is damaged (two files inside it overlap); copy or download it again.");

  // Offsets and sizes whose 32-bit sums wrap around.
  std::string wrap = raw_archive({stored_entry("a", "hello")});
  const std::size_t central = get32(wrap, wrap.size() - 22 + 16);
  // The data starts at byte 31, and in 32 bits 31 + 0xFFFFFFF0 wraps to 15, which would look like
  // a position inside the archive.
  set32(wrap, central + 20, 0xFFFFFFF0u);
  set32(wrap, central + 24, 5);
  // The cap is raised to the 32-bit maximum so that no size limit can answer before the range
  // check does.
  EXPECT_EQ(read_zip(wrap, 0xFFFFFFFFull).error(), "truncated zip");
  std::string wrap_local = raw_archive({stored_entry("a", "hello")});
  // Adding the 30 header bytes to this offset wraps to 28 in 32 bits.
  set32(wrap_local, get32(wrap_local, wrap_local.size() - 22 + 16) + 42, 0xFFFFFFFEu);
  EXPECT_EQ(read_zip(wrap_local, 100).error(), "truncated zip");
  std::string wrap_directory = raw_archive({stored_entry("a", "hello")});
  // Adding the 46 bytes of a central record wraps to 42, so the range check needs wider arithmetic
  // here as well.
  set32(wrap_directory, wrap_directory.size() - 22 + 16, 0xFFFFFFFCu);
  EXPECT_EQ(read_zip(wrap_directory, 100).error(), "truncated zip");

  // A wrong checksum means damaged data, stored or deflated.
  RawEntry bad_crc = stored_entry("a", "hello");
  // One case flips the lowest bit of the checksum and the other the highest, so a comparison of
  // only part of the 32 bits would be noticed.
  bad_crc.crc ^= 1;
  RawEntry bad_crc_deflated = deflated_entry("a", "hello hello hello");
  bad_crc_deflated.crc ^= 0x80000000u;
  for (const auto& e : {bad_crc, bad_crc_deflated})
    EXPECT_EQ(read_zip(raw_archive({e}), 100).error(),
              "The archive is damaged (a file inside fails its checksum); copy or download it again.");
}

}  // namespace
