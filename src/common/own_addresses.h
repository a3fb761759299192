// The addresses at which this host is reached: its adapters' addresses, loopback and the
// address it announces. A request or datagram from one of them comes from this host itself,
// and a phone page served from one of them is this host's own.
//
// A value: filled at start-up from the machine's adapters and replaced when they change (never
// read from the machine while a check runs), so tests that run several peers in one process
// give each its own.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// An address phones and peers reach this host at, with the adapter that carries it.
struct LanAddress {
  std::string adapter;
  std::string ip;
  bool operator==(const LanAddress&) const = default;
};

class OwnAddresses {
 public:
  OwnAddresses() = default;  // none
  // `addresses` in dotted IPv4 text. With `loopback` the whole 127.0.0.0/8 block and the
  // unspecified 0.0.0.0 count too: any of them reaches this host.
  OwnAddresses(std::set<std::string, std::less<>> addresses, bool loopback);

  bool Contains(std::string_view ip) const;
  bool Empty() const { return addresses_.empty() && !loopback_; }
  const std::set<std::string, std::less<>>& Addresses() const { return addresses_; }

 private:
  std::set<std::string, std::less<>> addresses_;
  bool loopback_ = false;
};

}  // namespace common
