// The XML reader and the KML import on any text: an error or a consistent tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util.h"
#include "xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto tree = read_xml(decode_utf8_lossy(bytes));
  if (tree) {
    // The flat list and tree->nodes are read with one index k below, so their sizes must agree
    // before the loop starts.
    const XmlElementList all = flatten_xml_tree(xml_root(*tree));
    if (all.size() != tree->nodes.size()) std::abort();
    for (std::size_t k = 0; k < all.size(); ++k) {
      // node.end lies one past the last node of the subtree: for a leaf at 4 it is at least 5, and
      // a child's index falls strictly between its parent's index and that end.
      const XmlNode& node = tree->nodes[k];
      if (node.end <= k || node.end > tree->nodes.size()) std::abort();
      if (all[k].full_name().empty() || all[k].text().size() != node.text_size) std::abort();
      for (const XmlElement child : all[k].children())
        if (child.index <= k || child.index >= node.end) std::abort();
    }
  }
  auto shape = import_kml_shape("upload.kml", bytes);
  if (shape && (shape->points.empty() || (shape->kind != "polygon" && shape->kind != "line"))) std::abort();
  return 0;
}
