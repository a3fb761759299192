// The state one running peer shares across its subsystems: the host registry, this host's
// address, own addresses and profile, the readiness flags and the event sink. One instance per
// peer, built by start-up and passed by reference to the parts that need it, so tests can build
// fresh ones.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "common/events.h"
#include "common/own_addresses.h"
#include "common/records.h"
#include "common/registry.h"

namespace common {

class ProcessState {
 public:
  ProcessState() = default;
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  // Hosts this peer knows, this one included; internally locked.
  netShare hostRegistry;

  // Set by their owners once their service is up; the store's own flag is sqlite::Store::DbReady.
  std::atomic<bool> HttpReady{false};
  std::atomic<bool> NetReady{false};

  // This host's address in dotted text: its key in hostRegistry and the ip of its shares.
  // Empty until start-up has learned it (or when it could not be learned).
  std::string HostIp() const {
    base::MutexLock lock(mutex_);
    return hostIp_;
  }
  void SetHostIp(std::string ip) {
    base::MutexLock lock(mutex_);
    hostIp_ = std::move(ip);
  }

  // Whether `ip` is one of this host's own addresses: this host's address, or one of the set
  // start-up filled (empty until then, and in tests that give none).
  bool IsOwnAddress(std::string_view ip) const {
    base::MutexLock lock(mutex_);
    return (!hostIp_.empty() && ip == hostIp_) || ownAddresses_.Contains(ip);
  }
  void SetOwnAddresses(OwnAddresses addresses) {
    base::MutexLock lock(mutex_);
    ownAddresses_ = std::move(addresses);
  }

  // The addresses of the adapters this host announces on, adapter by adapter: where phones
  // reach it (one phone link each). Set at start-up and whenever the adapters change.
  std::vector<LanAddress> LanAddresses() const {
    base::MutexLock lock(mutex_);
    return lanAddresses_;
  }
  void SetLanAddresses(std::vector<LanAddress> addresses) {
    base::MutexLock lock(mutex_);
    lanAddresses_ = std::move(addresses);
  }

  // A copy of the local profile: loaded by Init, its nick changed by the rename command and its
  // routine count by the settings command.
  Profile LocalProfile() const {
    base::MutexLock lock(mutex_);
    return localProfile_;
  }
  void SetLocalProfile(Profile profile) {
    base::MutexLock lock(mutex_);
    localProfile_ = std::move(profile);
  }
  void SetNick(std::string nick) {
    base::MutexLock lock(mutex_);
    localProfile_.Nick = std::move(nick);
  }
  void SetDownloadRoutine(uint16_t routines) {
    base::MutexLock lock(mutex_);
    localProfile_.DownloadRoutine = routines;
  }

  // Where events go; set once by the window's start hook before the page runs commands.
  // Until then events are dropped. The sink must outlive this state.
  void SetEventSink(common::EventSink* sink) { events_.store(sink, std::memory_order_release); }
  // Never call with a lock held: the sink may take its own.
  void Emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (auto* sink = events_.load(std::memory_order_acquire)) sink->Emit(name, payload);
  }

  // Who is told that a host answered; set once at start-up, none until then. The listener must
  // outlive this state.
  void SetHostListener(common::HostListener* listener) {
    hostListener_.store(listener, std::memory_order_release);
  }
  // Called where a host's record from an exchange with it has been kept in hostRegistry. Never
  // call with a lock held.
  void HostHeard(const std::string& ip) const {
    if (auto* listener = hostListener_.load(std::memory_order_acquire)) listener->HostHeard(ip);
  }

 private:
  mutable base::Mutex mutex_;
  std::string hostIp_ GUARDED_BY(mutex_);
  OwnAddresses ownAddresses_ GUARDED_BY(mutex_);
  std::vector<LanAddress> lanAddresses_ GUARDED_BY(mutex_);
  Profile localProfile_ GUARDED_BY(mutex_);

  std::atomic<common::EventSink*> events_{nullptr};
  std::atomic<common::HostListener*> hostListener_{nullptr};
};

}  // namespace common
