// A shared library opened at run time, for parts of the program that only some runs need (the
// native window and the toolkits under it).
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  // Opens `path` with every symbol resolved now, so that a library whose own dependencies are
  // missing fails here, with the loader's reason, rather than at the first call. The library
  // stays mapped until the process ends even after this object is gone: toolkits register
  // types and threads that cannot be unloaded safely. Kinds: kNotFound when no file is at
  // `path`, kOther when the loader refuses it.
  static base::Result<SharedLibrary> Open(const std::string& path);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of the exported symbol `name`, or nullptr when the library has none.
  void* Symbol(const char* name) const;
  bool IsOpen() const { return handle_ != nullptr; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace platform
