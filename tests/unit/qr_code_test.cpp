/*
 * Covers terminal QR output. EncodeQr turns text into a square module matrix. DrawQrHalfBlocks
 * prints it with one character per module column and two module rows per line, inside a light
 * margin, with a colour sequence and reset on every line. Lines checks and strips the colours, and
 * MatrixOf builds small matrices from '#' strings for exact expected output. ModulesOfDrawing
 * reverses the drawing so a real barcode reader can confirm the printed symbol still scans.
 */
#include "cli/qr_code.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/matching.h"
#include "test_support.h"

namespace {

// Every drawn line must open with this sequence, which sets both foreground and background colour,
// and close with the reset.
constexpr std::string_view kColours = "\033[38;5;16;48;5;231m";
constexpr std::string_view kReset = "\033[0m";

// Rows are read row-major, '#' dark and anything else light. size is the row count, so each row
// must have that many characters.
cli::QrMatrix MatrixOf(const std::vector<std::string>& rows) {
  cli::QrMatrix matrix;
  matrix.size = static_cast<int>(rows.size());
  for (const std::string& row : rows)
    for (char c : row) matrix.dark.push_back(c == '#');
  return matrix;
}

// The lines of a drawing with the colour codes checked and taken off each.
std::vector<std::string> Lines(const std::string& drawing) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < drawing.size()) {
    const size_t end = drawing.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a newline";
    std::string line = drawing.substr(start, end - start);
    EXPECT_TRUE(line.starts_with(kColours)) << line;
    EXPECT_TRUE(line.ends_with(kReset)) << line;
    lines.push_back(line.substr(kColours.size(), line.size() - kColours.size() - kReset.size()));
    start = end + 1;
  }
  return lines;
}

TEST(QrDrawing, HalfBlocksCarryTwoModuleRowsPerLine) {
  const struct {
    const char* what;
    std::vector<std::string> matrix;
    int quietZone;
    std::vector<std::string> lines;
  } cases[] = {
      {"one dark module, no margin", {"#"}, 0, {"▀"}},
      {"each pairing of a column", {"#.#.", "##..", "....", "#..#"}, 0, {"█▄▀ ", "▄  ▄"}},
      {"an odd height leaves light below the last row", {"#"}, 1, {" ▄ ", "   "}},
      {"the margin is light on all sides", {"##", ".#"}, 1, {" ▄▄ ", "  ▀ "}},
  };
  // Top module dark draws ▀, bottom dark ▄, both █, neither a space. In the second case column 0
  // has rows 0 and 1 dark and gives █; column 1 has only row 1 and gives ▄; column 2 has only row
  // 0 and gives ▀; column 3 gives a space.
  for (const auto& [what, rows, quietZone, expected] : cases)
    EXPECT_EQ(Lines(cli::DrawQrHalfBlocks(MatrixOf(rows), quietZone)), expected) << what;
}

TEST(QrDrawing, DefaultMarginIsFourModulesAroundTheSymbol) {
  // A version-1 symbol is 21 modules; with 4 on each side, 29 columns and 15 lines.
  auto matrix = cli::EncodeQr("velmo");
  ASSERT_TRUE(matrix.ok()) << matrix.error().text();
  ASSERT_EQ(matrix.value().size, 21);
  const std::vector<std::string> lines = Lines(cli::DrawQrHalfBlocks(matrix.value()));
  ASSERT_EQ(lines.size(), 15u);
  const std::u32string blank(29, U' ');
  EXPECT_EQ(common::DecodeUtf8(lines[0]), blank);
  EXPECT_EQ(common::DecodeUtf8(lines[1]), blank);
  // Line 2 holds module rows 4 and 5: the finder patterns' dark top edge from column 4.
  const std::u32string finderTop = common::DecodeUtf8(lines[2]);
  ASSERT_EQ(finderTop.size(), 29u);
  EXPECT_EQ(finderTop.substr(0, 4), U"    ");
  EXPECT_EQ(finderTop.substr(4, 7), U"█▀▀▀▀▀█");
  EXPECT_EQ(finderTop.substr(25), U"    ");
  for (const std::string& line : lines) EXPECT_EQ(common::DecodeUtf8(line).size(), 29u);
}

TEST(QrEncoding, RefusesTextNoSymbolHolds) {
  // Text containing a NUL byte, and 4000 bytes of text, are both refused as kInvalid instead of
  // yielding a matrix.
  EXPECT_EQ(cli::EncodeQr(std::string("a\0b", 3)).error().kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(cli::EncodeQr(std::string(4000, 'x')).error().kind(), base::ErrorKind::kInvalid);
}

// Reads the drawing back into modules, the way a camera sees the terminal: dark where a
// character's half is drawn.
std::vector<std::vector<bool>> ModulesOfDrawing(const std::string& drawing) {
  // Each line becomes two module rows, so an odd-height symbol comes back with one extra light row
  // at the bottom.
  std::vector<std::vector<bool>> modules;
  for (const std::string& line : Lines(drawing)) {
    std::vector<bool> top, bottom;
    for (char32_t c : common::DecodeUtf8(line)) {
      top.push_back(c == U'█' || c == U'▀');
      bottom.push_back(c == U'█' || c == U'▄');
    }
    modules.push_back(top);
    modules.push_back(bottom);
  }
  return modules;
}

TEST(QrDrawing, DrawnPhoneLinkDecodesWithABarcodeReader) {
  // VELMO_ZBARIMG is empty when the reader is not available, and then the test is skipped.
  if (std::string(VELMO_ZBARIMG).empty()) GTEST_SKIP() << "zbarimg is not installed";
  const std::string link =
      "http://192.168.31.207:35287/#/mobileShare?sign=0cc175b9c0f1b6a831c399e269772661&"
      "time=1765900000";
  auto matrix = cli::EncodeQr(link);
  ASSERT_TRUE(matrix.ok()) << matrix.error().text();
  const auto modules = ModulesOfDrawing(cli::DrawQrHalfBlocks(matrix.value()));

  // A plain bitmap, 4 pixels a module, 1 for dark.
  velmo_test::TempDir dir;
  const std::string image = dir.path() + "/drawn.pbm";
  {
    constexpr size_t kScale = 4;
    std::ofstream out(image);
    // Plain PBM (P1): width and height in pixels, then one 0 or 1 per pixel, 1 meaning black. Each
    // module becomes a 4 × 4 block.
    out << "P1\n" << modules[0].size() * kScale << " " << modules.size() * kScale << "\n";
    for (const auto& row : modules)
      for (size_t i = 0; i < kScale; ++i) {
        for (bool dark : row)
          for (size_t j = 0; j < kScale; ++j) out << (dark ? "1 " : "0 ");
        out << "\n";
      }
  }
  // --raw prints only the decoded data and -q silences the rest; stderr is discarded, so only the
  // payload is read back.
  const std::string command = std::string(VELMO_ZBARIMG) + " --raw -q '" + image + "' 2>/dev/null";
  std::FILE* reader = popen(command.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  std::string decoded;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, reader)) decoded += buffer;
  // A non-zero exit status from the reader fails the test, and whatever it printed is shown with
  // the failure.
  EXPECT_EQ(pclose(reader), 0) << decoded;
  // The reader ends the payload with a newline, hence the link plus "\n".
  EXPECT_EQ(decoded, link + "\n");
}

}  // namespace
