/*
 * Lifts the soft RLIMIT_NOFILE limit to the hard one through getrlimit and setrlimit. When the two
 * already match, no set call is made.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

base::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return base::Error(std::string("open-file limit: ") + std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return static_cast<uint64_t>(limit.rlim_cur);
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // On failure, the error quotes the soft limit that stays in force.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return base::Error(std::string("open-file limit: ") + std::strerror(errno) + " (stays at " +
                       std::to_string(before) + ")");
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace platform
