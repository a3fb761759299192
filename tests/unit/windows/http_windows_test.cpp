// File replies on Windows: the server core hands a range of an open file to TransmitFile with
// the range's offset (file_send_windows.cpp), and the program's own client reads it back over
// loopback. A range that runs past the end of the file must not arrive as a complete reply.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/server.h"
#include "platform/local_file.h"
#include "platform/win32.h"
#include "test_support.h"

namespace {

using velmo_test::TempDir;

// Bytes that differ from position to position, so a wrong offset shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// A server that answers GET /file?offset=&length= with that range of `path`.
class FileServer {
 public:
  explicit FileServer(std::string path) : server_(Options()) {
    server_.Route("GET", "/file",
                  [path = std::move(path)](const http::Request& request, http::Response& response) {
                    auto opened = platform::OpenForReading(path);
                    if (!opened.ok()) {
                      response.status = 404;
                      return;
                    }
                    response.fileOffset = std::stoll(request.Param("offset").value_or("0"));
                    response.fileLength = std::stoll(request.Param("length").value_or("0"));
                    response.file = std::move(opened.value().fd);
                  });
    started_ = server_.Start();
  }
  bool started() const { return !started_; }
  uint16_t port() const { return server_.port(); }

 private:
  static http::ServerOptions Options() {
    http::ServerOptions options;
    options.bindAddress = "127.0.0.1";
    options.name = "file test server";
    options.workers = 2;
    return options;
  }
  http::Server server_;
  base::Error started_;
};

TEST(WindowsHttp, FileRangesGoOutWithTransmitFileFromTheirOffset) {
  TempDir dir;
  const std::string path = dir.path() + "/共享文件.bin";
  const std::string content = Pattern(3 * 1024 * 1024 + 17);
  std::ofstream(platform::PathFromUtf8(path), std::ios::binary) << content;
  FileServer server(path);
  ASSERT_TRUE(server.started());

  http::Client client;
  http::ClientLimits limits;
  limits.maxBodyBytes = 0;
  const struct {
    int64_t offset;
    int64_t length;
  } ranges[] = {
      {0, static_cast<int64_t>(content.size())},  // the whole file
      {1'000'003, 1'500'000},                     // from the middle
      {static_cast<int64_t>(content.size()) - 1, 1},
      {0, 0},
  };
  for (const auto& [offset, length] : ranges) {
    http::ClientRequest request;
    request.address = "127.0.0.1";
    request.port = server.port();
    request.target = "/file?offset=" + std::to_string(offset) + "&length=" + std::to_string(length);
    auto reply = client.Fetch(request, limits);
    ASSERT_TRUE(reply.ok()) << request.target << ": " << reply.error().text();
    EXPECT_EQ(reply.value().status, 200) << request.target;
    EXPECT_EQ(reply.value().body,
              content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)))
        << request.target;
  }

  // Past the end: the header promised more than the file holds, so the connection ends
  // before the reply is complete.
  http::ClientRequest beyond;
  beyond.address = "127.0.0.1";
  beyond.port = server.port();
  beyond.target = "/file?offset=" + std::to_string(content.size() - 10) + "&length=100";
  auto cut = client.Fetch(beyond, limits);
  EXPECT_FALSE(cut.ok() && cut.value().body.size() == 100);
}

}  // namespace
