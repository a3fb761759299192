/*
 * Keeps the installed sink in one function-local shared pointer that is loaded and stored
 * atomically, so LogError may read it while SetLogSink replaces it. With no sink installed,
 * entries go to standard error.
 */
#include "platform/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace platform {
namespace {

std::shared_ptr<LogSink>& Sink() {
  static std::shared_ptr<LogSink> sink;
  return sink;
}

}  // namespace

void SetLogSink(std::shared_ptr<LogSink> sink) {
  std::atomic_store(&Sink(), std::move(sink));
}

std::shared_ptr<LogSink> GetLogSink() {
  return std::atomic_load(&Sink());
}

void LogError(std::string_view message) {
  if (auto sink = GetLogSink()) {
    sink->Write("error", message);
    return;
  }
  std::fprintf(stderr, "level=error msg=%.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace platform
