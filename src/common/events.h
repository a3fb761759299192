// How every subsystem emits user-interface events. The desktop bridge implements it; tests
// use a recording fake.
#pragma once

#include <string>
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

// Told that a host answered: its record was just stored in the registry from an exchange with
// that host (this host synchronised with it, or it with this host). Called on the thread that
// made the exchange, an I/O thread among them, so HostHeard must return at once; callers hold
// no lock.
class HostListener {
 public:
  virtual ~HostListener() = default;
  virtual void HostHeard(const std::string& ip) = 0;
};

}  // namespace common
