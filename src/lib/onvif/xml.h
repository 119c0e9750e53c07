// Reading SOAP by element local name: namespace prefixes are not checked,
// as cameras write them in every way.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace brisol::onvif::xml {

// "Envelope" for "s:Envelope".
std::string_view LocalName(const pugi::xml_node& node);
// The first child element with that local name; empty when none.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view local);
// The element's text; empty for an empty node.
std::string Text(const pugi::xml_node& node);

}  // namespace brisol::onvif::xml
