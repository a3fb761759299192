// A one-shot SNTP (version 4) client and the clock check built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace platform {

struct NtpOptions {
  uint16_t port = 123;
  std::chrono::milliseconds timeout{5000};  // the whole query, name lookup included
  // The local clock; empty: the system clock. Tests stop it so that offsets come out exact.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct NtpTime {
  std::chrono::system_clock::time_point local;  // local clock when the reply arrived
  std::chrono::nanoseconds offset{0};           // server clock minus local clock
  std::chrono::system_clock::time_point time() const { return local + offset; }
};

// Asks `host` (name or dotted IPv4; names are looked up for IPv4 only) for the time with one
// request. The offset comes from the usual four timestamps,
// ((T2 - T1) + (T3 - T4)) / 2. The reply must answer our request (its origin timestamp echoes
// the random value we sent as transmit timestamp; other datagrams are ignored), come from a
// server (mode 4) speaking version 3 or 4, be synchronised (leap indicator not 3, stratum 1 to
// 15) and carry non-zero receive and transmit timestamps; otherwise the query fails. A refused
// port fails at once; silence fails when `timeout` runs out.
base::Result<NtpTime> QueryNtp(const std::string& host, const NtpOptions& options = {});

// "1" when the whole Unix seconds of the server's time and of the local clock (taken at the
// same moment) differ by more than 30, else "0". A failed query gives "0" and logs nothing.
std::string ClockCheck(const std::string& host, const NtpOptions& options = {});

// NTP 64-bit timestamps: seconds since 1900 (high 32 bits) and a binary fraction (low 32 bits),
// big-endian on the wire. Conversions round to the nearest unit, so a nanosecond time point
// survives ToNtpTimestamp then FromNtpTimestamp exactly.
uint64_t ToNtpTimestamp(std::chrono::system_clock::time_point time);
// The 32-bit seconds field wraps every 136 years (next in 2036); the era chosen is the one
// that puts the result nearest to `near`.
std::chrono::system_clock::time_point FromNtpTimestamp(uint64_t timestamp,
                                                       std::chrono::system_clock::time_point near);

}  // namespace platform
