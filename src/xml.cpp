/*
 * Parses XML text into a flat node list and takes the first usable polygon or line outline out of
 * a KML or KMZ file. The import unpacks a KMZ if needed, cleans up the text, has it parsed in a
 * single pass, and then searches the nodes by tag name. Nodes hold offsets into two strings owned
 * by the tree, the source for names and a separate one for decoded text, so the element views work
 * only while that tree stays alive and unchanged. Malformed input comes back as an error message,
 * and no partial tree is returned.
 */
#include "xml.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util.h"
#include "zip.h"

namespace {

// One code point of `s` at `at`. The texts read here come from decode_utf8_lossy,
// so sequences are well formed; a cut-off one still advances by one byte.
char32_t code_point_at(std::string_view s, std::size_t at, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  length = 1;
  if (b0 < 0x80) return b0;
  // The lead byte gives the sequence length, and the mask below keeps its payload bits: 0xE2 gives
  // n = 3 and mask 0x0F.
  const unsigned n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // length is still 1 here, so callers that step by it always move forward and never past the end.
  if (n > s.size() - at) return 0xFFFD;
  char32_t c = b0 & (0x7F >> n);
  for (unsigned k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  length = n;
  return c;
}

// Bytes of white space starting at `at` (0 when the character there is not).
std::size_t white_space_at(std::string_view s, std::size_t at) {
  std::size_t length = 1;
  return is_white_space(code_point_at(s, at, length)) ? length : 0;
}

// Splits the code point into six-bit groups behind a lead byte: U+00B0 becomes 0xC2 0xB0.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// "&#...;" with decimal or x/X hexadecimal digits, one optional '+' before them.
bool decode_character_reference(std::string_view body, std::string& out) {
  // body is what stands between "&#" and ";"
  unsigned base = 10;
  if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
    base = 16;
    body.remove_prefix(1);
  }
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : body) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value * base + digit;
    // Checked after each digit, so value cannot wrap: the largest value carried on, 0x10FFFF,
    // times 16 plus 15 still fits in 32 bits.
    if (value > 0x10FFFF) return false;
  }
  // Surrogates are not characters of their own and have no valid UTF-8 form.
  if (value >= 0xD800 && value <= 0xDFFF) return false;
  append_utf8(out, value);
  return true;
}

// Character data with the five entities and character references decoded.
std::expected<void, std::string> append_decoded(std::string_view piece, std::string& out) {
  // Each round copies the plain run up to the next '&' and then decodes one reference. On an
  // error, out keeps what was already appended, so the caller has to discard it.
  std::size_t k = 0;
  while (k < piece.size()) {
    const std::size_t amp = piece.find('&', k);
    if (amp == std::string_view::npos) {
      out.append(piece.substr(k));
      return {};
    }
    out.append(piece.substr(k, amp - k));
    const std::size_t semi = piece.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::unexpected("unterminated entity");
    // The name is everything up to the next ';', so a bare '&' in running text ends in one of the
    // errors below.
    const std::string_view name = piece.substr(amp + 1, semi - amp - 1);
    if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "amp") out.push_back('&');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (!name.empty() && name[0] == '#') {
      if (!decode_character_reference(name.substr(1), out)) return std::unexpected("bad character reference");
    } else {
      return std::unexpected("XML entities are not accepted");
    }
    k = semi + 1;
  }
  return {};
}

// An element whose closing tag has not been met yet. It holds an index, and has_child turns true
// at the first child, which ends the collecting of its text.
struct OpenElement {
  std::uint32_t index;
  bool has_child;
};

// The '>' that ends a start tag, skipping quoted attribute values.
std::size_t start_tag_end(std::string_view s, std::size_t from) {
  for (std::size_t k = from; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '>') return k;
    if (c == '"' || c == '\'') {
      // Jumps to the closing quote, and the loop's increment then steps past it. In <a t="x>y">
      // the first '>' is therefore not taken as the tag's end.
      k = s.find(c, k + 1);
      if (k == std::string_view::npos) return k;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string xml_error_unexpected_close() { return "unexpected closing tag"; }

std::string_view XmlElement::full_name() const {
  const XmlNode& node = tree->nodes[index];
  return std::string_view(tree->source).substr(node.name_begin, node.name_size);
}

std::string_view XmlElement::name() const {
  const std::string_view full = full_name();
  // Only the prefix is cut off, without looking up its namespace: "kml:Polygon" gives "Polygon".
  const std::size_t colon = full.rfind(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

std::string_view XmlElement::text() const {
  const XmlNode& node = tree->nodes[index];
  return std::string_view(tree->texts).substr(node.text_begin, node.text_size);
}

std::vector<XmlElement> XmlElement::children() const {
  std::vector<XmlElement> out;
  const std::uint32_t end = tree->nodes[index].end;
  // A node's end is also the index of its next sibling, so each step skips a whole subtree. If the
  // root holds node 1, with child 2, and node 3, the steps are 1, 3, 4.
  for (std::uint32_t child = index + 1; child < end; child = tree->nodes[child].end) out.push_back({tree, child});
  return out;
}

// Node 0 exists in every tree that read_xml returns. The result points at the tree, so the tree
// must outlive it.
XmlElement xml_root(const XmlTree& tree) { return {&tree, 0}; }

// Pre-order storage keeps an element and its descendants side by side, so a pair of indices
// describes the subtree without copying.
XmlElementList flatten_xml_tree(XmlElement element) {
  return {element.tree, element.index, element.tree->nodes[element.index].end};
}

std::expected<XmlTree, std::string> read_xml(std::string text) {
  // Offsets are 32-bit to keep elements small.
  if (text.size() >= 0xFFFFFFFFull) return std::unexpected("XML too large");
  XmlTree tree;
  // Outside text: marker brackets written as such, and below those that
  // character references give once decoded, become the quotation marks.
  unmark_in_place(text);
  tree.source = std::move(text);
  const std::string_view s = tree.source;
  // Every element starts with a '<' not followed by '/', so this bounds the
  // element count from above and the node list is allocated once.
  std::size_t tags = 0;
  for (std::size_t at = s.find('<'); at != std::string_view::npos; at = s.find('<', at + 1))
    if (at + 1 >= s.size() || s[at + 1] != '/') ++tags;
  // The cap keeps a text full of '<' from reserving more nodes than the parser would accept.
  tree.nodes.reserve(std::min<std::size_t>(tags, kXmlMaxElements));

  std::vector<OpenElement> open;
  bool have_root = false;
  std::size_t pos = 0;
  // Text counts only between an element's start tag and its first child. Other text, including any
  // outside the root, is passed over without being decoded.
  auto keeps_text = [&] { return !open.empty() && !open.back().has_child; };
  // Must run after the element has left the open list. Then the node count is the index just past
  // its last descendant, and an empty list means that the root itself has closed.
  auto close_element = [&](std::uint32_t index) {
    tree.nodes[index].end = static_cast<std::uint32_t>(tree.nodes.size());
    if (open.empty()) have_root = true;
  };

  while (pos < s.size()) {
    if (s[pos] != '<') {
      std::size_t lt = s.find('<', pos);
      if (lt == std::string_view::npos) lt = s.size();
      if (keeps_text()) {
        XmlNode& node = tree.nodes[open.back().index];
        const std::size_t before = tree.texts.size();
        if (auto ok = append_decoded(s.substr(pos, lt - pos), tree.texts); !ok) return std::unexpected(ok.error());
        // Adds to the size because a comment or CDATA section can split the text into several
        // runs. They stay contiguous in texts, since no other element writes there before the
        // first child starts.
        node.text_size += static_cast<std::uint32_t>(tree.texts.size() - before);
      }
      pos = lt;
      continue;
    }
    const std::string_view rest = s.substr(pos);
    // The order of these tests matters: comments and CDATA also start with "<!", which is refused
    // further down.
    if (rest.starts_with("<!--")) {
      // Searching from pos + 4 keeps the opening dashes from serving as the closing ones, as they
      // would in "<!-->".
      const std::size_t end = s.find("-->", pos + 4);
      if (end == std::string_view::npos) return std::unexpected("unterminated comment");
      pos = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = s.find("]]>", pos + 9);
      if (end == std::string_view::npos) return std::unexpected("unterminated CDATA");
      if (keeps_text()) {
        // CDATA is copied without decoding, so "&lt;" inside it stays four characters.
        tree.texts.append(s.substr(pos + 9, end - pos - 9));
        tree.nodes[open.back().index].text_size += static_cast<std::uint32_t>(end - pos - 9);
      }
      pos = end + 3;
    } else if (rest.starts_with("<?")) {
      const std::size_t end = s.find("?>", pos);
      if (end == std::string_view::npos) return std::unexpected("unterminated declaration");
      pos = end + 2;
    } else if (rest.starts_with("<!")) {
      // With no declarations allowed, a document cannot define entities of its own, so
      // append_decoded needs to know only the predefined ones.
      return std::unexpected("XML with a DOCTYPE or entity declaration is not accepted");
    } else if (rest.starts_with("</")) {
      const std::size_t gt = s.find('>', pos + 2);
      if (gt == std::string_view::npos) return std::unexpected("unterminated tag");
      const std::string_view name = trim_white_space(s.substr(pos + 2, gt - pos - 2));
      if (open.empty()) return std::unexpected(xml_error_unexpected_close());
      // Keeps the index by value, so it can still be used after pop_back.
      const XmlElement current{&tree, open.back().index};
      if (current.full_name() != name)
        return std::unexpected("mismatched tag: <" + std::string(current.full_name()) + "> closed by </" +
                               std::string(name) + ">");
      open.pop_back();
      close_element(current.index);
      pos = gt + 1;
    } else {
      const std::size_t gt = start_tag_end(s, pos + 1);
      if (gt == std::string_view::npos) return std::unexpected("unterminated tag");
      std::string_view content = s.substr(pos + 1, gt - pos - 1);
      const bool empty_element = !content.empty() && content.back() == '/';
      if (empty_element) content.remove_suffix(1);
      std::size_t name_begin = 0;
      // White space before the name is skipped, so "< a>" opens an element named a.
      while (name_begin < content.size()) {
        const std::size_t w = white_space_at(content, name_begin);
        if (w == 0) break;
        name_begin += w;
      }
      std::size_t name_end = name_begin;
      while (name_end < content.size() && white_space_at(content, name_end) == 0) {
        std::size_t length = 1;
        code_point_at(content, name_end, length);
        name_end += length;
      }
      if (name_end == name_begin) return std::unexpected("empty tag name");
      if (tree.nodes.size() >= kXmlMaxElements) return std::unexpected("XML too large");
      // A new element may have up to 200 open ancestors; with 201 it is refused. This bounds the
      // open list and applies to self-closing elements as well.
      if (open.size() > kXmlMaxOpen) return std::unexpected("XML nested too deeply");
      if (open.empty() && have_root) return std::unexpected("junk after document element");
      // Must come before the new element joins the open list, while back() is still its parent.
      if (!open.empty()) open.back().has_child = true;
      const auto index = static_cast<std::uint32_t>(tree.nodes.size());
      XmlNode node;
      // content starts one byte after '<', hence the + 1 that turns its offset into one in the
      // source.
      node.name_begin = static_cast<std::uint32_t>(pos + 1 + name_begin);
      node.name_size = static_cast<std::uint32_t>(name_end - name_begin);
      // The text starts at the current end of texts; later runs only increase text_size.
      node.text_begin = static_cast<std::uint32_t>(tree.texts.size());
      tree.nodes.push_back(node);
      // A self-closing element never enters the open list. If it is the root, closing it here
      // completes the document.
      if (empty_element) close_element(index);
      else open.push_back({index, false});
      pos = gt + 1;
    }
  }
  if (!open.empty()) return std::unexpected("unexpected end of XML");
  if (!have_root) return std::unexpected("no XML content");
  unmark_in_place(tree.texts);  // same length: the texts' offsets stay
  return tree;
}

// ---- KML/KMZ import -------------------------------------------------------------------

namespace {

// Limit in bytes for one unpacked entry; read_zip allows twice this, 40 million bytes, for all
// entries together.
constexpr std::uint64_t kKmzEntryCap = 20'000'000;

// Reads tuples separated by white space, longitude first, and returns them latitude first:
// "8.5,47.3,400" becomes (47.3, 8.5). One bad tuple fails the whole list.
std::expected<std::vector<std::pair<double, double>>, std::string> parse_kml_coordinates(std::string_view text) {
  const std::string bad = "Bad coordinates in the KML.";
  std::vector<std::pair<double, double>> points;
  std::size_t k = 0;
  while (k < text.size()) {
    if (const std::size_t w = white_space_at(text, k)) {
      k += w;
      continue;
    }
    std::size_t end = k;
    while (end < text.size() && white_space_at(text, end) == 0) {
      std::size_t length = 1;
      code_point_at(text, end, length);
      end += length;
    }
    const std::string_view piece = text.substr(k, end - k);
    k = end;
    const std::size_t comma = piece.find(',');
    if (comma == std::string_view::npos) return std::unexpected(bad);
    const std::string_view lon_text = piece.substr(0, comma);
    std::string_view lat_text = piece.substr(comma + 1);
    // Without a second comma, find returns npos and substr keeps the whole rest.
    lat_text = lat_text.substr(0, lat_text.find(','));  // the altitude is not examined
    double lon = 0, lat = 0;
    if (!parse_double(lon_text, lon) || !parse_double(lat_text, lat)) return std::unexpected(bad);
    // Words like inf and nan, and points off the globe, are not places.
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180)
      return std::unexpected(bad);
    points.emplace_back(lat, lon);
  }
  return points;
}

}  // namespace

std::expected<KmlShape, std::string> import_kml_shape(std::string_view file_name, std::string_view bytes) {
  std::string kml_bytes;
  std::string_view kml = bytes;
  // Either the name or the leading bytes is enough, so a KMZ under another name is still unpacked,
  // while a .kmz that is no archive fails with an error.
  if (to_lower_full(file_name).ends_with(".kmz") || bytes.starts_with("PK")) {
    auto entries = read_zip(bytes, kKmzEntryCap);
    if (!entries) return std::unexpected("Not a valid KMZ: " + entries.error());
    auto found = std::find_if(entries->begin(), entries->end(),
                              [](const ZipEntry& e) { return to_lower_full(e.name).ends_with(".kml"); });
    if (found == entries->end()) return std::unexpected("No KML inside the KMZ.");
    // The entries are destroyed at the end of this block, so the data moves to a string that
    // outlives it before kml is pointed there.
    kml_bytes = std::move(found->data);
    kml = kml_bytes;
  }
  std::string text = decode_utf8_lossy(kml);
  // Drops the unpacked bytes before parsing to keep peak memory down. For a KMZ, kml dangles from
  // here on and must not be read again.
  kml_bytes = std::string();
  std::size_t bom = 0;
  while (std::string_view(text).substr(bom).starts_with("\xEF\xBB\xBF")) bom += 3;
  text.erase(0, bom);
  auto tree = read_xml(std::move(text));
  if (!tree) return std::unexpected(tree.error());

  const XmlElementList all = flatten_xml_tree(xml_root(*tree));
  // The whole document is searched for polygons before any line is considered, so a polygon wins
  // even when a line stands before it.
  for (const auto& [tag, kind] : {std::pair{"Polygon", "polygon"}, std::pair{"LineString", "line"}}) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      const XmlElement element = all[k];
      if (element.name() != tag) continue;
      const XmlElementList inside = flatten_xml_tree(element);
      for (std::size_t j = 0; j < inside.size(); ++j) {
        if (inside[j].name() != "coordinates") continue;
        const std::string_view coordinates = trim_white_space(inside[j].text());
        // Leaves only the inner loop: an element whose first coordinates are empty is skipped and
        // the next one with the same tag is tried.
        if (coordinates.empty()) break;
        auto points = parse_kml_coordinates(coordinates);
        // Malformed coordinates end the import at once; later shapes are not tried.
        if (!points) return std::unexpected(points.error());
        // The first filled coordinates element decides the result, so further ones in the same
        // polygon are not read.
        return KmlShape{kind, std::move(*points)};
      }
    }
  }
  return std::unexpected("No polygon or line found in the KML.");
}
