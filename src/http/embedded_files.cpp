/*
 * Turns the generated table rows into a path-keyed map of views over the embedded bytes, each
 * tagged with a content type chosen from its extension. Find looks a path up in that map, and
 * ContentTypeFor maps the last segment's extension through a fixed table.
 */
#include "http/embedded_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace http {

EmbeddedFiles::EmbeddedFiles(std::span<const Entry> entries) {
  for (const auto& entry : entries) {
    EmbeddedFile file{ContentTypeFor(entry.path),
                      std::string_view(reinterpret_cast<const char*>(entry.data), entry.size)};
    // emplace does not overwrite, so if two rows share a path, the first one is kept.
    files_.emplace(entry.path, file);
  }
}

const EmbeddedFile* EmbeddedFiles::Find(std::string_view path) const {
  auto found = files_.find(path);
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string.
  return found == files_.end() ? nullptr : &found->second;
}

std::string_view ContentTypeFor(std::string_view path) {
  // What a Vite build emits, plus the usual web formats. Text types carry their charset so
  // that Chinese text in them never depends on the browser's guess.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"xml", "application/xml"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "assets.v2/app" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // "file." gives an empty extension, which matches no row and falls through to octet-stream.
  std::string extension(path.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A linear scan over the 24 rows, compared after lowercasing, so "APP.JS" matches "js".
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace http
