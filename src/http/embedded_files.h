// Page files compiled into the program (the desktop page gui/dist and the phone page
// webui/dist). The build generates GuiFiles() and WebuiFiles() from those folders
// (cmake/embed.cmake); servers look files up here and never touch the file system.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace http {

struct EmbeddedFile {
  std::string_view contentType;  // from the file's extension, e.g. "text/html; charset=utf-8"
  std::string_view bytes;        // points into the program image; lives as long as the process
};

// An immutable set of files keyed by their path relative to the embedded folder, with "/"
// separators and no leading slash ("index.html", "assets/app-1a2b.js"). Safe to read from
// any number of threads.
class EmbeddedFiles {
 public:
  // One generated table row. `path` and `data` must outlive the EmbeddedFiles (the generated
  // tables and string literals are static).
  struct Entry {
    const char* path;
    const unsigned char* data;
    std::size_t size;
  };

  explicit EmbeddedFiles(std::span<const Entry> entries);

  // The file at `path` (relative, as above), or nullptr.
  const EmbeddedFile* Find(std::string_view path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
};

// The Content-Type to serve a file with, chosen by its extension (case-insensitive);
// "application/octet-stream" for anything unknown.
std::string_view ContentTypeFor(std::string_view path);

// Defined by the generated libraries velmo_gui_files and velmo_webui_files.
const EmbeddedFiles& GuiFiles();
const EmbeddedFiles& WebuiFiles();

}  // namespace http
