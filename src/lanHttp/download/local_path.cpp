/*
 * Builds local download paths, delegating name cleaning to common::SafeFileName and falling back
 * to kUnnamedDownload when it yields no name.
 */
#include "lanHttp/download/local_path.h"

#include "common/file_name.h"

namespace lanHttp::download {

std::string DownloadName(std::string_view title) {
  // A nullopt from common::SafeFileName means the title left no usable name.
  return common::SafeFileName(title).value_or(std::string(kUnnamedDownload));
}

std::string DirectoryOf(std::string_view path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return "";
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string out(directory);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string NumberedName(std::string_view title, std::string_view ext, int i) {
  std::string_view base = title;
  if (!ext.empty() && base.size() >= ext.size() && base.substr(base.size() - ext.size()) == ext)
    base.remove_suffix(ext.size());
  // The stem is shortened first, so the final cleaning never cuts off the "(i)" or the extension.
  // With suffix "(2).txt" (7 bytes), the stem keeps at most kMaxNameBytes - 7 bytes.
  const std::string suffix = "(" + std::to_string(i) + ")" + std::string(ext);
  if (suffix.size() < common::kMaxNameBytes)
    base = common::CutAtCharacter(base, common::kMaxNameBytes - suffix.size());
  return DownloadName(std::string(base) + suffix);
}

}  // namespace lanHttp::download
