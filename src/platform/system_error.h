// Failed system calls as errors with a kind: the reasons a caller acts on (the disk is full,
// access is refused, the file is gone) become kinds here, at the seam, so that nothing above
// it looks at errno values or system message texts.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace platform {

// The kind of a failure reported as this errno value: ENOENT and ENOTDIR are kNotFound,
// ENOSPC and EDQUOT kDiskFull, EACCES, EPERM and EROFS kNoPermission; anything else kOther.
base::ErrorKind KindOfErrno(int errnoValue);

// The same for an error code of the standard library (std::filesystem); codes that carry no
// system error number are kOther.
base::ErrorKind KindOfErrorCode(const std::error_code& code);

// "<what> <path>: <the system's reason>" with the errno value's kind, e.g.
// ErrnoError("open", "/x/a.txt", EACCES) is kNoPermission "open /x/a.txt: Permission denied".
base::Error ErrnoError(std::string_view what, std::string_view path, int errnoValue);

}  // namespace platform
