/*
 * Finds elements and their text whatever namespace prefix they carry, giving empty results for
 * empty nodes.
 */
#include "lib/onvif/xml.h"

namespace brisol::onvif::xml {

// The view points into the node's document and must not outlive it.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

// Takes the first text child only.
std::string Text(const pugi::xml_node& node) { return node ? std::string(node.child_value()) : std::string(); }

}  // namespace brisol::onvif::xml
