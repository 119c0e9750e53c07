// Update archives made in the test, entry by entry, so that hostile ones
// (absolute names, "..", links out of the tree, devices) can be written
// without root and without touching the file system.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace brisol::updater::testing {

struct TarEntry {
  std::string name;
  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' character
  // device, 'p' FIFO.
  char type = 'f';
  std::string content;  // file content
  std::string link;     // link target
  int mode = 0644;
};

inline std::string MakeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case 'c':
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case 'p':
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.type == 'f' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A good update of `version`: one top folder with bin/brisol and a library
// reached through a relative link.
inline std::string GoodUpdate(const std::string& version) {
  const std::string top = "brisol-hub-" + version + "/";
  return MakeTarGz({
      {.name = top, .type = 'd', .mode = 0755},
      {.name = top + "bin/", .type = 'd', .mode = 0755},
      {.name = top + "bin/brisol", .content = "#!/bin/sh\necho brisol " + version + "\n", .mode = 04777},
      {.name = top + "lib/libx.so.1", .content = "library"},
      {.name = top + "lib/libx.so", .type = 'l', .link = "libx.so.1"},
      {.name = top + "bin/lib", .type = 'l', .link = "../lib"},
      {.name = top + "share/doc/README", .content = "read me"},
      {.name = top + "share/doc/README.copy", .type = 'h', .link = top + "share/doc/README"},
  });
}

}  // namespace brisol::updater::testing
