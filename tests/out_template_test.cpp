/*
 * Exercises the path from base64 text through a zip archive to the three optional pieces of a
 * mission template: a namespace, a drone block and a payload block. Helpers build small archives
 * in memory, so each test can damage or vary one layer while the rest stays valid. Two kinds of
 * bad input are kept apart: text or bytes that cannot be read give an error, while a readable
 * archive with missing or rejected pieces succeeds with those pieces empty. The last tests call
 * the unchecked archive reader directly, then pass its result through the separate validation
 * step.
 */
#include "out.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/support.h"
#include "zip.h"

namespace {

using qvtest::to_base64;

// Entries are written in the order given, which matters to tests that depend on which file comes
// first. EXPECT is used because the ASSERT macros cannot appear in a function that returns a
// value. The writer is moved into finish_zip, so nothing can be added after that call.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipWriter writer;
  for (const auto& [name, data] : entries) EXPECT_TRUE(add_zip_entry(writer, name, data).has_value());
  return finish_zip(std::move(writer)).value();
}

const std::string kNs = "http://www.dji.com/wpmz/1.0.6";
// The line breaks and indentation are deliberate: tests compare the whole string, so the block
// must come back with its inner whitespace unchanged.
const std::string kDrone =
    "<wpml:droneInfo>\n    <wpml:droneEnumValue>68</wpml:droneEnumValue>\n"
    "    <wpml:droneSubEnumValue>0</wpml:droneSubEnumValue>\n  </wpml:droneInfo>";
const std::string kPayload = "<wpml:payloadInfo><wpml:payloadEnumValue>52</wpml:payloadEnumValue></wpml:payloadInfo>";

// Places the same XML under both file names with a non-XML entry between them, so reading has to
// cope with an unrelated file in the archive.
std::string mission_kmz(const std::string& ns, const std::string& drone, const std::string& payload) {
  const std::string kml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\" "
                          "xmlns:wpml=\"" + ns + "\"><Document><wpml:missionConfig>" + drone + payload +
                          "</wpml:missionConfig></Document></kml>";
  return zip_of({{"wpmz/template.kml", kml}, {"wpmz/res/thumb.png", "\x89PNG"}, {"wpmz/waylines.wpml", kml}});
}

TEST(MissionTemplate, DecodesBase64InEveryAcceptedForm) {
  const std::string kmz = mission_kmz(kNs, kDrone, kPayload);
  std::string wrapped;
  const std::string plain = to_base64(kmz);
  // Breaks the text into 76-character lines ending in CRLF, the layout MIME uses; the last line
  // may be shorter.
  for (std::size_t k = 0; k < plain.size(); k += 76) wrapped += plain.substr(k, 76) + "\r\n";
  // This alphabet has - and _ where the standard one has + and /.
  const std::string url_safe =
      to_base64(kmz, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
  for (const std::string& text : {plain, wrapped, url_safe, " " + plain + " \n"}) {
    auto t = decode_mission_template(text);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->ns, kNs);
    EXPECT_EQ(t->drone_info, kDrone);
    EXPECT_EQ(t->payload_info, kPayload);
  }
  // Whitespace is not accepted across the board: spaces around the text and line breaks pass
  // above, but a tab inside it makes the whole input unreadable.
  std::string with_tab = plain;
  with_tab.insert(10, "\t");
  EXPECT_EQ(decode_mission_template(with_tab).error(), "The template file could not be read.");
  EXPECT_EQ(decode_mission_template(plain + "\xC3\xA9").error(), "The template file could not be read.");
  EXPECT_EQ(decode_mission_template(to_base64("not an archive at all")).error(), "The template file could not be read.");
  // No text and empty text both count as having no template, which is a success with all three
  // pieces unset.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto empty = decode_mission_template(none);
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->ns || empty->drone_info || empty->payload_info);
  }
}

TEST(MissionTemplate, DecodedSizeLimit) {
  // A stored entry of random bytes padded so the archive is exactly 2,000,000 bytes.
  std::mt19937 rng(7);
  // The subtracted sum is the zip overhead for one entry: a 30-byte local header, a 46-byte
  // directory header, the 5-byte name "a.bin" after each, and a 22-byte end record. That is 108
  // bytes, leaving 1,999,892 of filler. Renaming the entry changes the sum.
  std::string filler(2'000'000 - (30 + 5 + 46 + 5 + 22), '\0');
  for (char& c : filler) c = static_cast<char>(rng());
  const std::string kmz = zip_of({{"a.bin", filler}});
  ASSERT_EQ(kmz.size(), 2'000'000u);
  auto accepted = decode_mission_template(to_base64(kmz));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  // One more byte, 2,000,001 in all, crosses the limit, so the limit itself is inclusive and
  // applies to decoded bytes, not to the longer base64 text.
  EXPECT_EQ(decode_mission_template(to_base64(kmz + "x")).error(), "The template file is too large.");
}

TEST(MissionTemplate, NamespaceAndBlockChecks) {
  struct Case {
    const char* label;
    std::string ns;
    std::string drone;
    bool ns_kept;
    bool drone_kept;
  };
  // Each row spoils at most one piece. The namespace needs a version of digits and dots with
  // nothing after it, so a bare base, a trailing slash or a letter drops it. A drone block is
  // dropped whole if a child has an attribute, nesting, an entity, or stands beside a comment or a
  // tag without the wpml prefix.
  const Case cases[] = {
      {"version kept", kNs, kDrone, true, true},
      {"bare base", "http://www.dji.com/wpmz/", kDrone, false, true},
      {"trailing slash", kNs + "/", kDrone, false, true},
      {"letters in version", "http://www.dji.com/wpmz/1.0.6a", kDrone, false, true},
      {"other host", "http://example.com/wpmz/1.0.6", kDrone, false, true},
      {"attribute", kNs,
       "<wpml:droneInfo><wpml:droneEnumValue unit=\"x\">68</wpml:droneEnumValue></wpml:droneInfo>", true, false},
      {"nested", kNs,
       "<wpml:droneInfo><wpml:a><wpml:b>1</wpml:b></wpml:a></wpml:droneInfo>", true, false},
      {"entity", kNs, "<wpml:droneInfo><wpml:a>1&amp;</wpml:a></wpml:droneInfo>", true, false},
      {"comment", kNs, "<wpml:droneInfo><!-- x --><wpml:a>1</wpml:a></wpml:droneInfo>", true, false},
      {"script", kNs, "<wpml:droneInfo><wpml:a>1</wpml:a><script>x</script></wpml:droneInfo>", true, false},
  };
  for (const auto& c : cases) {
    auto t = decode_mission_template(to_base64(mission_kmz(c.ns, c.drone, kPayload)));
    ASSERT_TRUE(t.has_value()) << c.label;
    EXPECT_EQ(t->ns.has_value(), c.ns_kept) << c.label;
    EXPECT_EQ(t->drone_info.has_value(), c.drone_kept) << c.label;
    // The payload survives in every row, showing that one rejected piece does not take the others
    // with it.
    EXPECT_EQ(t->payload_info, kPayload) << c.label;
  }
}

TEST(MissionTemplate, FlatBlocks) {
  struct Case {
    std::string block;
    bool flat;
  };
  // Empty blocks, empty children and whitespace between children are flat, including the no-break
  // space written as C2 A0. Loose text, an empty child name, mismatched tags, a missing end tag
  // and a slash in a value are not. The last row is well formed but fails because its name differs
  // from the one asked for.
  const Case cases[] = {
      {"<wpml:droneInfo></wpml:droneInfo>", true},
      {"<wpml:droneInfo> \n </wpml:droneInfo>", true},
      {"<wpml:droneInfo><wpml:a_1>-1.5e3 x_y</wpml:a_1>\xC2\xA0<wpml:b></wpml:b></wpml:droneInfo>", true},
      {"<wpml:droneInfo><wpml:a>1</wpml:a>", false},
      {"<wpml:droneInfo>x</wpml:droneInfo>", false},
      {"<wpml:droneInfo><wpml:>1</wpml:></wpml:droneInfo>", false},
      {"<wpml:droneInfo><wpml:a>1</wpml:b></wpml:droneInfo>", false},
      {"<wpml:droneInfo><wpml:a>1/2</wpml:a></wpml:droneInfo>", false},
      {"<wpml:droneInfo><wpml:a>1</wpml:a> junk</wpml:droneInfo>", false},
      {"<wpml:payloadInfo></wpml:payloadInfo>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_flat_wpml_block(c.block, "droneInfo"), c.flat) << c.block;
}

TEST(MissionTemplate, ArchivesWithoutPieces) {
  // The second archive holds valid pieces, but its upper-case file name does not match, so nothing
  // is found and the result is still a success.
  for (const auto& kmz : {zip_of({{"images/a.png", "png"}}),
                          zip_of({{"wpmz/TEMPLATE.KML", "<kml xmlns:wpml=\"" + kNs + "\">" + kDrone + "</kml>"}})}) {
    auto t = decode_mission_template(to_base64(kmz));
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->ns || t->drone_info || t->payload_info);
  }
}

TEST(MissionTemplate, Base64ThatIsNoZipIsATemplateThatCannotBeRead) {
  const std::string whole = zip_of({{"wpmz/template.kml", "<kml xmlns:wpml=\"" + kNs + "\">" + kDrone + "</kml>"}});
  std::string bad_directory = whole;
  // Overwrites the third byte of the directory header's signature, leaving the entry data and the
  // end record intact.
  bad_directory[bad_directory.rfind("PK\x01\x02") + 2] = 'X';
  for (const std::string& bytes : {std::string("garbage, not a zip file"), whole.substr(0, whole.size() / 2),
                                   bad_directory}) {
    const auto decoded = decode_mission_template(to_base64(bytes));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "The template file could not be read.");
  }
  // The undamaged archive decodes, so the failures above come from the damage and not from the
  // content.
  ASSERT_TRUE(decode_mission_template(to_base64(whole)).has_value());
}

TEST(MissionTemplate, PiecesComeFromTheFirstEntryThatHasThem) {
  const std::string first = "<kml xmlns:wpml=\"" + kNs + "\">" + kPayload + "</kml>";
  const std::string second = "<kml xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">" + kDrone +
                             "<wpml:payloadInfo></wpml:payloadInfo></kml>";
  // Each piece is looked up separately: the namespace and payload come from the first file, and
  // the drone block, absent there, from the second. The second file's other namespace and empty
  // payload block must not replace what was already found.
  auto raw = read_template_kmz(zip_of({{"wpmz/template.kml", first}, {"wpmz/waylines.wpml", second}}));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->ns, kNs);
  EXPECT_EQ(raw->drone_info, kDrone);
  EXPECT_EQ(raw->payload_info, kPayload);
}

TEST(MissionTemplate, SlotFilesPassTheSameChecks) {
  // What a slot's own file yields unchecked is cleaned by the one shared validation.
  const std::string hostile = "<wpml:droneInfo><wpml:a>1</wpml:a></wpml:droneInfo><evil/>";
  auto raw = read_template_kmz(mission_kmz("http://evil.example/", hostile, kPayload));
  ASSERT_TRUE(raw.has_value());
  // The reader hands back a namespace that validation will refuse, so its result must go through
  // validate_mission_template before use.
  EXPECT_EQ(raw->ns, "http://evil.example/");
  const MissionTemplate checked = validate_mission_template(clone_mission_template(*raw));
  EXPECT_FALSE(checked.ns.has_value());
  EXPECT_EQ(checked.drone_info, "<wpml:droneInfo><wpml:a>1</wpml:a></wpml:droneInfo>");
  EXPECT_EQ(checked.payload_info, kPayload);
  // The reader gives its own reason here, whereas decode_mission_template reports one general
  // message for unreadable archives.
  EXPECT_EQ(read_template_kmz("garbage").error(), "not a zip file");
}

}  // namespace
