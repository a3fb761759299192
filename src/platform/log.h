// The process log. Every entry the program writes is at level "error"; its message is the
// concatenation of a fixed text and an error's text, with nothing between them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Where log entries go. Implementations are safe to call from many threads at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view level, std::string_view message) = 0;
};

// Installs the sink that LogError writes to (nullptr: entries go to standard error).
// Call at start-up before other threads run, or from tests.
void SetLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> GetLogSink();

// Writes one error-level entry to the installed sink.
void LogError(std::string_view message);

}  // namespace platform
