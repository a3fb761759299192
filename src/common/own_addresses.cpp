/*
 * Answers whether an address belongs to this host. It first looks for an exact match among the
 * stored dotted texts, then, with loopback on, parses the text as IPv4.
 */
#include "common/own_addresses.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdint>
#include <utility>

namespace common {

namespace {

bool ReachesThisHost(std::string_view ip) {
  const std::string text(ip);
  in_addr address{};
  // Text that is not dotted IPv4 never matches here.
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  const uint32_t value = ntohl(address.s_addr);
  return (value >> 24) == 127 || value == 0;
}

}  // namespace

OwnAddresses::OwnAddresses(std::set<std::string, std::less<>> addresses, bool loopback)
    : addresses_(std::move(addresses)), loopback_(loopback) {}

bool OwnAddresses::Contains(std::string_view ip) const {
  if (addresses_.find(ip) != addresses_.end()) return true;
  return loopback_ && ReachesThisHost(ip);
}

}  // namespace common
