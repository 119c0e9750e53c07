/*
 * Serves the files linked into the executable as the web interface. Files turns the linked table
 * into a list once, and the handlers look paths up in it with Find. RegisterRoutes refuses a tree
 * without index.html, then adds the page, the assets and a fallback that answers unknown paths
 * with the page shell. The list's views point into the linked data; the handlers copy the bytes
 * for each response.
 */
#include "api/ui/ui.h"

#include <algorithm>

#include "api/file_serve.h"
#include "api/respond.h"

namespace brisol::ui {

namespace internal {
struct EmbeddedEntry {
  const char* path;
  const char* begin;
  const char* end;
};
extern const EmbeddedEntry kEmbedded[];
extern const size_t kEmbeddedCount;
}  // namespace internal

const std::vector<File>& Files() {
  // Built on the first call; C++ runs the initializer of a static local once even when threads
  // race here.
  static const std::vector<File> files = [] {
    std::vector<File> out;
    for (size_t i = 0; i < internal::kEmbeddedCount; ++i) {
      const auto& e = internal::kEmbedded[i];
      out.push_back({e.path, std::string_view(e.begin, static_cast<size_t>(e.end - e.begin))});
    }
    return out;
  }();
  return files;
}

const File* Find(std::string_view path) {
  for (const auto& f : Files()) {
    // The pointer stays valid as long as the list does, since the list is const once built.
    if (f.Path == path) return &f;
  }
  return nullptr;
}

namespace {

void Index(api::Context& c) {
  const File* index = Find("index.html");
  if (!index) {
    c.Data(404, "text/plain; charset=utf-8",
           "UI not available (missing embedded index.html). Build UI and rebuild binary.");
    return;
  }
  c.Data(200, "text/html; charset=utf-8", std::string(index->Data));
}

// A file of the tree for GET and HEAD, else the page shell.
void Fallback(api::Context& c) {
  // An unknown API path has to fail as an error, not receive the page with status 200.
  if (c.Path().starts_with("/api/")) return api::NotFound(c);
  if (c.Method() == "GET" || c.Method() == "HEAD") {
    std::string_view rel = c.Path();
    if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (!rel.empty()) {
      if (const File* f = Find(rel)) {
        api::ServeContent(c, f->Path, std::string(f->Data), std::nullopt);
        return;
      }
    }
  }
  Index(c);
}

}  // namespace

Status RegisterRoutes(api::Router* router) {
  if (!router) return Unexpected(Error("router is nil"));
  if (!Find("index.html")) {
    return Unexpected(Error("embedded UI missing index.html: open index.html: file does not exist"));
  }
  auto root = router->Root();
  const api::RouteDoc doc{.Tag = "ui", .Summary = "The web interface", .Security = false, .Produces = {"text/html"}};
  root.GET("/", Index, doc);
  const bool has_assets =
      std::any_of(Files().begin(), Files().end(), [](const File& f) { return f.Path.starts_with("assets/"); });
  if (has_assets) {
    auto assets = [](api::Context& c) {
      std::string rel = c.Param("filepath");
      if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      if (const File* f = Find("assets/" + rel)) {
        api::ServeContent(c, f->Path, std::string(f->Data), std::nullopt);
        return;
      }
      // The full path is not in the tree either, so a missing asset ends in the page shell.
      Fallback(c);
    };
    root.GET("/assets/*filepath", assets, doc);
    root.HEAD("/assets/*filepath", assets, doc);
  }
  router->NoRoute(Fallback);
  return Ok();
}

}  // namespace brisol::ui
