// How every subsystem emits user-interface events. The desktop bridge implements it; tests
// use a recording fake.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

// Emit may be called from many threads at once and must not block on the page. Callers never
// hold a lock while emitting.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace common
