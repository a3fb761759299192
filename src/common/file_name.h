// File names as shares and downloads record them.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The extension of the last element of `path`, dot included: from the last "." after the last
// separator to the end; "" when that element has no dot. Both "/" and "\" end an element,
// whichever system named the file (a title travels to every peer and phone).
inline std::string ExtensionOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  const size_t separator = path.find_last_of("/\\");
  if (separator != std::string_view::npos && separator > dot) return "";
  return std::string(path.substr(dot));
}

}  // namespace common
