// What the rest of the program tells the group: the messages a page command or Init sends.
// The multicast node implements it; tests substitute a recorder.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "common/records.h"

namespace lanNet {

class Announcer {
 public:
  virtual ~Announcer() = default;
  virtual base::Error JoinGroup() = 0;
  // Sends the join again a few times in the coming seconds (after Init), so that a join lost
  // on the way is recovered; never blocks.
  virtual void RepeatJoin() = 0;
  virtual base::Error LeaveGroup() = 0;
  virtual base::Error NewShare(const common::Share& share) = 0;
  virtual base::Error DelShare(int64_t shareId) = 0;
  virtual base::Error EditHostName(std::string_view nick) = 0;
};

}  // namespace lanNet
