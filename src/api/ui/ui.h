// The web interface compiled into the executable: the "dist" tree chosen at
// build time (the placeholder page unless the web UI's build provides one),
// served at "/", "/assets/" and as the fallback of unmatched paths.
#pragma once

#include <string_view>
#include <vector>

#include "api/router.h"
#include "base/error.h"

namespace brisol::ui {

struct File {
  std::string_view Path;  // relative to "dist", "/"-separated
  std::string_view Data;
};

const std::vector<File>& Files();
// The file at `path` (relative, no leading "/"); null when none.
const File* Find(std::string_view path);

// GET "/", GET and HEAD "/assets/*filepath" and the fallback of every
// unmatched request: a file of the tree for GET and HEAD, else the page
// shell; unmatched /api/ paths keep their JSON 404. Fails with "router is
// nil" or "embedded UI missing index.html: ...".
Status RegisterRoutes(api::Router* router);

}  // namespace brisol::ui
