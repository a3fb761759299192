// Text output of the command line: tables that line up on a terminal (wide characters count
// twice), sizes, status words and the download progress line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Columns a terminal gives the UTF-8 text: East Asian wide characters take two.
size_t DisplayWidth(std::string_view text);

// A header row and rows, columns separated by two spaces; the last column is not padded.
std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows);

// "0 B", "512 B", "1.5 KiB", "8.0 MiB", "2.00 GiB".
std::string HumanSize(int64_t bytes);

// The word for a download status code (0..7), "unknown" otherwise.
std::string StatusWord(int64_t status);

// "0:07", "12:34", "1:02:03"; "?" for a negative duration.
std::string ClockText(int64_t seconds);

// Transfer speed over the last few seconds of samples.
class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SpeedMeter(std::chrono::milliseconds window = std::chrono::milliseconds(5000))
      : window_(window) {}
  void Add(Clock::time_point at, int64_t bytes);
  // Bytes per second; 0 until two samples at least 200 ms apart are known.
  double BytesPerSecond() const;

 private:
  struct Sample {
    Clock::time_point at;
    int64_t bytes;
  };
  std::chrono::milliseconds window_;
  std::deque<Sample> samples_;
};

// One download's progress as shown: with `bar`, "[#####-----]  45%  3.6 MiB / 8.0 MiB
// 2.1 MiB/s  0:02 left" for a terminal line; without, a plain sentence for logs.
std::string ProgressText(int64_t done, int64_t size, double bytesPerSecond, bool bar);

}  // namespace cli
