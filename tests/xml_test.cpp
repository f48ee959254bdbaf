/*
 * Checks the XML reader and the KML/KMZ outline import built on it, through fixed cases with exact
 * error texts and through comparison with outside programs. The reader tests pass strings to
 * read_xml and inspect the resulting tree; the import tests pass a file name and raw bytes to
 * import_kml_shape and inspect the kind and points. Random documents are also read by a libxml2
 * script, and files written by ogr2ogr are also read by a GDAL script, so expected values there do
 * not come from the code under test. Small helpers build zip archives, KML wrappers and nested
 * elements in memory.
 */
#include "xml.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/support.h"
#include "zip.h"

namespace {

using qvtest::from_base64;
using qvtest::to_base64;

// Entries are stored in the order given, which matters to tests holding more than one KML. A
// failed add is recorded with EXPECT because gtest's ASSERT macros work only in functions
// returning void.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipWriter writer;
  for (const auto& [name, data] : entries) EXPECT_TRUE(add_zip_entry(writer, name, data).has_value());
  return finish_zip(std::move(writer)).value();
}

// Folds success into the text "ok", so a single string comparison can cover accepted and refused
// input alike.
std::string xml_error(const std::string& text) {
  auto tree = read_xml(text);
  return tree ? "ok" : tree.error();
}

// ---- XML reader -------------------------------------------------------------------

TEST(XmlReader, EveryErrorText) {
  struct Case {
    std::string xml;
    std::string error;
  };
  // Several rows sit on a boundary. In <a x='> the > lies inside an open quote, so it does not end
  // the tag. D800 is a surrogate, 110000 is one past the last Unicode code point 10FFFF, and the
  // twenty-digit reference exceeds even a 64-bit integer, so it must be refused and not wrap round
  // to a valid character.
  const Case cases[] = {
      {"<a><!-- open", "unterminated comment"},
      {"<a><![CDATA[ open", "unterminated CDATA"},
      {"<?xml version='1.0'", "unterminated declaration"},
      {"<!DOCTYPE a><a/>", "XML with a DOCTYPE or entity declaration is not accepted"},
      {"<a><!ENTITY x 'y'></a>", "XML with a DOCTYPE or entity declaration is not accepted"},
      {"<a", "unterminated tag"},
      {"<a></a", "unterminated tag"},
      {"<a x='>", "unterminated tag"},
      {"<>", "empty tag name"},
      {"<a>< /></a>", "empty tag name"},
      {"<a></a></b>", "unexpected closing tag"},
      {"</a>", "unexpected closing tag"},
      {"<kml:Polygon></Polygon>", "mismatched tag: <kml:Polygon> closed by </Polygon>"},
      {"<a/><b/>", "junk after document element"},
      {"<a>x &amp y</a>", "unterminated entity"},
      {"<a>&nbsp;</a>", "XML entities are not accepted"},
      {"<a>&;</a>", "XML entities are not accepted"},
      {"<a>&#xD800;</a>", "bad character reference"},
      {"<a>&#x110000;</a>", "bad character reference"},
      {"<a>&#12a;</a>", "bad character reference"},
      {"<a>&#;</a>", "bad character reference"},
      {"<a>&#x;</a>", "bad character reference"},
      {"<a>&#99999999999999999999;</a>", "bad character reference"},
      {"<a><b>", "unexpected end of XML"},
      {"", "no XML content"},
      {"  <!-- only a comment --> <?pi?> text", "no XML content"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_error(c.xml), c.error) << c.xml;
  EXPECT_EQ(xml_error_unexpected_close(), "unexpected closing tag");
}

TEST(XmlReader, TextNamesAndReferences) {
  // The attribute values hold > and /> to show that quoted text cannot end a tag. The &nbsp; after
  // <empty/> would be an error if it were decoded; the document is still accepted because text
  // following the first child is skipped.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!-- lead -->"
      "<kml:Document a=\"x>y\" b='/>'>x&lt;&#65;&#x1F600;&#X+41;<![CDATA[<&>]]><!-- c -->z<empty/>"
      "ignored &nbsp; after a child<kml:Placemark >p</kml:Placemark\t></kml:Document><!-- trail -->\n";
  auto tree = read_xml(xml);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  const XmlElement root = xml_root(*tree);
  EXPECT_EQ(root.name(), "Document");
  EXPECT_EQ(root.full_name(), "kml:Document");
  // The pieces in order: x, &lt; as <, &#65; as A, the four UTF-8 bytes of 1F600, &#X+41; as A
  // again (capital X and a plus sign are taken), the CDATA content undecoded, and z after the
  // dropped comment. The literal is split before A because a hex escape would otherwise swallow
  // that letter as another digit.
  EXPECT_EQ(root.text(), "x<A\xF0\x9F\x98\x80" "A<&>z");
  const auto children = root.children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].name(), "empty");
  EXPECT_EQ(children[0].text(), "");
  EXPECT_EQ(children[1].name(), "Placemark");
  EXPECT_EQ(children[1].text(), "p");
  const XmlElementList all = flatten_xml_tree(root);
  // The flattened list counts the root itself and runs in document order: Document, empty,
  // Placemark.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].name(), "Placemark");
}

// Files from outside: marker brackets become the quotation marks once the
// text is decoded, whether written as such or as character references.
TEST(XmlReader, MarkerBracketsBecomeQuotationMarksAfterDecoding) {
  struct Case {
    const char* label;
    std::string xml;
    std::string text;
  };
  const std::string open = "\xE2\x80\xB9", close = "\xE2\x80\xBA";
  // Hexadecimal 27E8 and decimal 10216 are the same character, whose UTF-8 bytes are E2 9F A8, so
  // the first three rows reach one result by different spellings. The CDATA row shows that the
  // replacement also applies where references are not decoded.
  const Case cases[] = {
      {"hexadecimal", "<name>a &#x27e8;fix:yaw&#x27E9;</name>", "a " + open + "fix:yaw" + close},
      {"decimal", "<name>&#10216;pick:x&#10217;</name>", open + "pick:x" + close},
      {"as written", "<name>\xE2\x9F\xA8" "fixed:tilt\xE2\x9F\xA9</name>", open + "fixed:tilt" + close},
      {"in CDATA", "<name><![CDATA[\xE2\x9F\xA8" "x\xE2\x9F\xA9]]></name>", open + "x" + close},
  };
  for (const auto& c : cases) {
    const auto tree = read_xml(c.xml);
    ASSERT_TRUE(tree.has_value()) << c.label;
    EXPECT_EQ(xml_root(*tree).text(), c.text) << c.label;
  }
}

// The root counts as level zero: 201 nested elements put the innermost 200 levels below it, which
// is the deepest accepted.
TEST(XmlReader, NestingLimit) {
  auto nested = [](int depth) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += "<e>";
    for (int k = 0; k < depth; ++k) s += "</e>";
    return s;
  };
  EXPECT_EQ(xml_error(nested(201)), "ok");
  EXPECT_EQ(xml_error(nested(202)), "XML nested too deeply");
}

// The limit includes the root: <r> plus 2,999,999 children makes exactly 3,000,000 elements and
// passes, and one more child fails. Space is reserved up front because the text grows to about 12
// MB in four-byte steps.
TEST(XmlReader, ElementLimit) {
  std::string xml = "<r>";
  xml.reserve(4 * 3'000'001 + 10);
  for (int k = 0; k < 2'999'999; ++k) xml += "<a/>";
  EXPECT_EQ(xml_error(xml + "</r>"), "ok");
  EXPECT_EQ(xml_error(xml + "<a/></r>"), "XML too large");
}

// Random documents with the constructs the reader must get right, read by libxml2 too.
std::string random_document(std::mt19937& rng) {
  // The draws below use % 7 for names and % 13 for texts; those numbers must follow the array
  // lengths when an entry is added or removed.
  const char* names[] = {"Document", "Placemark", "kml:Polygon", "coordinates", "wpml:index", "a", "LineString"};
  const char* texts[] = {"8.5,47.25,430 ", "&amp;", "&lt;&gt;", "&quot;&apos;", "&#65;", "&#x1F600;", "&#xe9;",
                         "<![CDATA[a<b>&c]]>", "\n  \t", "Zürich", "<!-- note -->", "<?pi x?>", "plain words"};
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  int open = 0;
  std::vector<std::string> stack;
  auto open_tag = [&](bool root) {
    const std::string name = names[rng() % 7];
    std::string tag = "<" + name;
    // Binds both prefixes that the name list can produce, so prefixed elements anywhere below the
    // root belong to a declared namespace.
    if (root) tag += " xmlns:kml=\"urn:k\" xmlns:wpml=\"urn:w\"";
    if (rng() % 3 == 0) tag += " id=\"x>y/z\" alt='\"q\"'";
    // About one tag in four closes itself and is never pushed, so it takes no children and needs
    // no closing tag.
    if (rng() % 4 == 0) {
      out += tag + (rng() % 2 ? "/>" : " />");
      return;
    }
    out += tag + ">";
    stack.push_back(name);
    ++open;
  };
  open_tag(true);
  // A self-closed root leaves the stack empty; adding anything more would put content after the
  // document element.
  if (stack.empty()) return out;
  // Of ten draws, 0 to 3 add text, 4 to 6 open a child and the rest close the innermost element.
  // With eight elements open, a draw of 4 to 6 closes one instead, which bounds the depth. The
  // loop also stops once the root is closed, so no text lands outside it.
  for (int step = 0; step < 60 && !stack.empty(); ++step) {
    const unsigned r = rng() % 10;
    if (r < 4) out += texts[rng() % 13];
    else if (r < 7 && stack.size() < 8) open_tag(false);
    else {
      out += "</" + stack.back() + ">";
      stack.pop_back();
    }
  }
  while (!stack.empty()) {
    out += "</" + stack.back() + ">";
    stack.pop_back();
  }
  return out + "<!-- after -->\n";
}

TEST(XmlReader, AgreesWithLibxml2OnRandomDocuments) {
  // The fixed seed, together with plain remainders in place of library distributions, gives the
  // same 300 documents on each run and with each standard library.
  std::mt19937 rng(2024);
  std::vector<std::string> documents;
  std::string request;
  for (int k = 0; k < 300; ++k) {
    documents.push_back(random_document(rng));
    // Documents contain line breaks of their own, so they travel in base64, one per line.
    request += to_base64(documents.back()) + "\n";
  }
  const auto result = qvtest::run_oracle("xml_tree.py", {}, request);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::size_t doc = 0, line_start = 0;
  std::vector<std::string> expected;
  // Compares one document with the lines gathered in expected, each holding an element name, a tab
  // and its text in base64. An ASSERT in here leaves only the lambda, so later documents are still
  // compared.
  auto compare = [&](std::size_t index) {
    auto tree = read_xml(documents[index]);
    ASSERT_TRUE(tree.has_value()) << tree.error() << "\n" << documents[index];
    const XmlElementList all = flatten_xml_tree(xml_root(*tree));
    ASSERT_EQ(all.size(), expected.size()) << documents[index];
    for (std::size_t k = 0; k < all.size(); ++k) {
      const std::size_t tab = expected[k].find('\t');
      EXPECT_EQ(all[k].name(), expected[k].substr(0, tab)) << documents[index];
      EXPECT_EQ(all[k].text(), from_base64(expected[k].substr(tab + 1))) << documents[index];
    }
  };
  while (line_start < result.out.size()) {
    std::size_t end = result.out.find('\n', line_start);
    if (end == std::string::npos) end = result.out.size();
    const std::string line = result.out.substr(line_start, end - line_start);
    line_start = end + 1;
    // A lone = ends the lines of one document. The gathered list is cleared only after the
    // comparison, which reads it by reference.
    if (line == "=") {
      ASSERT_LT(doc, documents.size());
      compare(doc++);
      expected.clear();
    } else {
      expected.push_back(line);
    }
  }
  // Catches output that stops early, which would otherwise leave the remaining documents unchecked
  // without a failure.
  EXPECT_EQ(doc, documents.size());
}

// ---- KML/KMZ import ----------------------------------------------------------------

using Points = std::vector<std::pair<double, double>>;

// The body goes straight under Document with no Placemark around it, and the default namespace
// leaves element names unprefixed.
std::string placemark_kml(const std::string& body) {
  return "<?xml version=\"1.0\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>" + body +
         "</Document></kml>";
}

TEST(KmlImport, FindsTheShape) {
  struct Case {
    const char* label;
    std::string kml;
    const char* kind;
    Points points;
  };
  // KML writes longitude first, while the points come back latitude first with the altitude
  // dropped: 8.5,47.25,430 becomes {47.25, 8.5}. A polygon with coordinates beats an earlier line,
  // and a line is used only when no polygon has any. Tuples may also be separated by Unicode
  // spaces such as A0, 3000 and 85, and the limits of 180 and 90 degrees are themselves allowed.
  const Case cases[] = {
      {"prefixed polygon",
       "<kml:kml xmlns:kml=\"http://www.opengis.net/kml/2.2\"><kml:Polygon><kml:coordinates>8.5,47.25,430 "
       "8.6,47.3</kml:coordinates></kml:Polygon></kml:kml>",
       "polygon", {{47.25, 8.5}, {47.3, 8.6}}},
      {"polygon after a line wins",
       placemark_kml("<LineString><coordinates>1,2 3,4</coordinates></LineString>"
                     "<Polygon><outerBoundaryIs><LinearRing><coordinates>5,6 7,8 5,6</coordinates>"
                     "</LinearRing></outerBoundaryIs></Polygon>"),
       "polygon", {{6, 5}, {8, 7}, {6, 5}}},
      {"empty polygon passed over",
       placemark_kml("<Polygon><coordinates> \n </coordinates></Polygon>"
                     "<Polygon><coordinates>-1.5,2.5</coordinates></Polygon>"),
       "polygon", {{2.5, -1.5}}},
      {"only an empty polygon, then a line",
       placemark_kml("<Polygon><coordinates/></Polygon><LineString><coordinates>1e1,+2.5E0,7</coordinates>"
                     "</LineString>"),
       "line", {{2.5, 10}}},
      {"line breaks and indentation",
       placemark_kml("<LineString><coordinates>\n\t\t8.5,47.25,430\n\t\t8.51,47.26,431\n\t</coordinates>"
                     "</LineString>"),
       "line", {{47.25, 8.5}, {47.26, 8.51}}},
      {"non-breaking spaces separate tuples",
       placemark_kml("<LineString><coordinates>\xC2\xA0" "1,2\xE3\x80\x80" "3,4\xC2\x85</coordinates></LineString>"),
       "line", {{2, 1}, {4, 3}}},
      {"byte order marks before the document",
       "\xEF\xBB\xBF\xEF\xBB\xBF" + placemark_kml("<LineString><coordinates>1,2</coordinates></LineString>"), "line",
       {{2, 1}}},
      {"edge of the globe", placemark_kml("<LineString><coordinates>-180,-90 180,90</coordinates></LineString>"),
       "line", {{-90, -180}, {90, 180}}},
  };
  for (const auto& c : cases) {
    auto shape = import_kml_shape("outline.kml", c.kml);
    ASSERT_TRUE(shape.has_value()) << c.label << ": " << shape.error();
    EXPECT_EQ(shape->kind, c.kind) << c.label;
    EXPECT_EQ(shape->points, c.points) << c.label;
  }
}

TEST(KmlImport, ErrorTexts) {
  auto line = [](const std::string& coordinates) {
    return placemark_kml("<LineString><coordinates>" + coordinates + "</coordinates></LineString>");
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::string bad = "Bad coordinates in the KML.";
  // One bad tuple refuses the whole shape, as in "8.5,47 8.6". Hex, inf and nan are listed because
  // C number parsing would take them, and 1e999 overflows a double. In "1 ,2" the space splits the
  // tuple into two broken ones. An archive is recognised by the .kmz name or by the leading PK
  // bytes, and errors from the zip and XML layers reach the caller.
  const Case cases[] = {
      {"a.kml", line("8.5"), bad},
      {"a.kml", line("8.5,47 8.6"), bad},
      {"a.kml", line("8.5,north"), bad},
      {"a.kml", line("0x10,4"), bad},
      {"a.kml", line("1,2 inf,3"), bad},
      {"a.kml", line("nan,3"), bad},
      {"a.kml", line("Infinity,3"), bad},
      {"a.kml", line("1,1e999"), bad},
      {"a.kml", line("180.5,3"), bad},
      {"a.kml", line("3,-90.01"), bad},
      {"a.kml", line("1 ,2"), bad},
      {"a.kml", placemark_kml("<Point><coordinates>1,2</coordinates></Point>"),
       "No polygon or line found in the KML."},
      {"a.kml", placemark_kml("<Polygon><coordinates></coordinates></Polygon>"),
       "No polygon or line found in the KML."},
      {"a.kmz", "PK but not an archive", "Not a valid KMZ: not a zip file"},
      {"a.kml", "PK\x03\x04 looks like an archive", "Not a valid KMZ: not a zip file"},
      {"a.kmz", zip_of({{"images/a.png", "png"}}), "No KML inside the KMZ."},
      {"a.kml", "<kml><name>&ent;</name></kml>", "XML entities are not accepted"},
      {"a.kml", "", "no XML content"},
  };
  for (const auto& c : cases) {
    auto shape = import_kml_shape(c.name, c.bytes);
    ASSERT_FALSE(shape.has_value()) << c.bytes;
    EXPECT_EQ(shape.error(), c.error) << c.bytes;
  }
}

TEST(KmlImport, UnpacksKmzByNameOrContent) {
  const std::string kml = placemark_kml("<LineString><coordinates>1,2 3,4</coordinates></LineString>");
  // The wanted entry has an upper-case extension and stands between an image and a second KML
  // without any shape, so picking the wrong entry would fail the import.
  const std::string kmz = zip_of({{"images/a.png", "png"}, {"doc.KML", kml}, {"other.kml", "<kml/>"}});
  for (const char* name : {"SHAPE.KMZ", "shape.kml", "upload"}) {
    auto shape = import_kml_shape(name, kmz);
    ASSERT_TRUE(shape.has_value()) << name << ": " << shape.error();
    EXPECT_EQ(shape->points, (Points{{2, 1}, {4, 3}})) << name;
  }
}

TEST(KmlImport, RefusesEntityAttacks) {
  for (const char* file : {"tests/data/billion_laughs.kml", "tests/data/external_entity.kml"}) {
    const std::string bytes = qvtest::read_file(qvtest::source_path(file));
    // Stops on an unreadable fixture here, since empty input is refused too, but with a different
    // error text.
    ASSERT_FALSE(bytes.empty()) << file;
    auto shape = import_kml_shape("attack.kml", bytes);
    ASSERT_FALSE(shape.has_value()) << file;
    EXPECT_EQ(shape.error(), "XML with a DOCTYPE or entity declaration is not accepted") << file;
  }
}

// The first output line is the kind, returned through the reference; each later line is a pair of
// numbers split at the first blank. The pairs are compared directly with imported points, so the
// script has to print them in the same order.
Points oracle_points(const std::string& path, std::string& kind) {
  const auto result = qvtest::run_oracle("gdal_points.py", {path});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  Points points;
  std::size_t start = 0;
  bool first = true;
  while (start < result.out.size()) {
    std::size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    const std::string line = result.out.substr(start, end - start);
    start = end + 1;
    if (first) {
      kind = line;
      first = false;
      continue;
    }
    const std::size_t blank = line.find(' ');
    points.emplace_back(std::stod(line.substr(0, blank)), std::stod(line.substr(blank + 1)));
  }
  return points;
}

TEST(KmlImport, ReadsWhatGdalWritesAsOgrinfoDoes) {
  const std::string dir = qvtest::temp_dir();
  const std::string source = qvtest::source_path("tests/data/outline.geojson");
  struct Made {
    const char* file;
    const char* driver;
  };
  // LIBKML writes a KMZ as doc.kml holding only a link to layers/*.kml, so the
  // single-file form of that driver is what an outline import can read.
  for (const Made made : {Made{"kml_driver.kml", "KML"}, Made{"libkml_driver.kml", "LIBKML"}}) {
    const std::string path = dir + "/" + made.file;
    const auto run = qvtest::run_command({"ogr2ogr", "-f", made.driver, path, source});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string kind;
    const Points expected = oracle_points(path, kind);
    ASSERT_FALSE(expected.empty()) << made.file;
    const std::string bytes = qvtest::read_file(path);
    auto shape = import_kml_shape(made.file, bytes);
    ASSERT_TRUE(shape.has_value()) << made.file << ": " << shape.error();
    EXPECT_EQ(shape->kind, kind) << made.file;
    // Exact comparison of doubles works because both sides parse the same decimal digits from the
    // same file.
    EXPECT_EQ(shape->points, expected) << made.file;

    // The same document packed as a KMZ by Info-ZIP's zip.
    const std::string kmz = dir + "/" + made.file + ".kmz";
    // The -j option drops the directory, so the entry is stored under its bare file name, which
    // still ends in .kml.
    const auto packed = qvtest::run_command({"zip", "-q", "-j", kmz, path});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    auto from_kmz = import_kml_shape("outline.kmz", qvtest::read_file(kmz));
    ASSERT_TRUE(from_kmz.has_value()) << from_kmz.error();
    EXPECT_EQ(from_kmz->points, expected);
  }
}

}  // namespace
