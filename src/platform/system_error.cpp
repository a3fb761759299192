#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

base::ErrorKind KindOfErrno(int errnoValue) {
  switch (errnoValue) {
    case ENOENT:
    case ENOTDIR:  // a folder on the way is a file now: what was asked for is not there
      return base::ErrorKind::kNotFound;
    case ENOSPC:
#ifdef EDQUOT     // Windows' C library has no quotas
    case EDQUOT:  // the user's quota is full: to the user the same as a full disk
#endif
      return base::ErrorKind::kDiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return base::ErrorKind::kNoPermission;
    default:
      return base::ErrorKind::kOther;
  }
}

base::ErrorKind KindOfErrorCode(const std::error_code& code) {
  const std::error_condition condition = code.default_error_condition();
  if (condition.category() != std::generic_category()) return base::ErrorKind::kOther;
  return KindOfErrno(condition.value());
}

base::Error ErrnoError(std::string_view what, std::string_view path, int errnoValue) {
  std::string text(what);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(errnoValue);
  return base::Error(KindOfErrno(errnoValue), std::move(text));
}

}  // namespace platform
