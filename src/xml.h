// The XML reader for files from outside (no DOCTYPE, only the five predefined
// entities, bounded depth and element count) and the KML/KMZ outline import.
// Builds element names and texts only; attributes are skipped. Pure
// functions: no I/O, no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---- XML reader ----------------------------------------------------------------

// One element, stored compactly: a tree of millions of tiny elements costs a
// few words per element and no heap string of its own.
struct XmlNode {
  std::uint32_t name_begin = 0;  // full tag name (with any prefix) in XmlTree::source
  std::uint32_t name_size = 0;
  std::uint32_t text_begin = 0;  // decoded text in XmlTree::texts
  std::uint32_t text_size = 0;
  std::uint32_t end = 0;         // index just past the element's last descendant
};

// Elements in document order (pre-order); nodes[0] is the root.
struct XmlTree {
  std::string source;
  std::string texts;
  std::vector<XmlNode> nodes;
};

// A view of one element of a tree; valid while the tree lives.
struct XmlElement {
  const XmlTree* tree = nullptr;
  std::uint32_t index = 0;

  std::string_view full_name() const;
  std::string_view name() const;  // after the last ':'
  std::string_view text() const;  // character data before the first child, decoded
  std::vector<XmlElement> children() const;
};

// An element and all its descendants in document order.
struct XmlElementList {
  const XmlTree* tree = nullptr;
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // one past the end

  std::size_t size() const { return last - first; }
  XmlElement operator[](std::size_t k) const { return {tree, static_cast<std::uint32_t>(first + k)}; }
};

inline constexpr std::uint32_t kXmlMaxElements = 3'000'000;
inline constexpr std::size_t kXmlMaxOpen = 200;  // open elements a new one may sit in

std::expected<XmlTree, std::string> read_xml(std::string text);
XmlElement xml_root(const XmlTree& tree);
XmlElementList flatten_xml_tree(XmlElement element);
std::string xml_error_unexpected_close();

// ---- KML/KMZ import ----------------------------------------------------------------

struct KmlShape {
  std::string kind;                                // "polygon" or "line"
  std::vector<std::pair<double, double>> points;   // (latitude, longitude), file order
};

std::expected<KmlShape, std::string> import_kml_shape(std::string_view file_name, std::string_view bytes);
