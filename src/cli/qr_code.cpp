#include "cli/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace cli {
namespace {

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Black foreground on white background, both fixed entries of the colour cube rather than
// the palette colours a terminal theme may redefine.
constexpr std::string_view kDarkOnLight = "\033[38;5;16;48;5;231m";
constexpr std::string_view kResetColours = "\033[0m";

constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kFullBlock = "\u2588";

}  // namespace

base::Result<QrMatrix> EncodeQr(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return base::Error(base::ErrorKind::kInvalid, "a QR code cannot hold a NUL byte");
  const std::string terminated(text);
  std::unique_ptr<QRcode, QrCodeFree> code(
      QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return base::Error(base::ErrorKind::kInvalid, "the text does not fit a QR code");
  QrMatrix matrix;
  matrix.size = code->width;
  const size_t modules = static_cast<size_t>(code->width) * static_cast<size_t>(code->width);
  matrix.dark.resize(modules);
  // Each byte is one module; its lowest bit tells dark, the others are the encoder's notes.
  for (size_t i = 0; i < modules; ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

std::string DrawQrHalfBlocks(const QrMatrix& matrix, int quietZone) {
  const int side = matrix.size + 2 * quietZone;
  auto dark = [&](int x, int y) {
    x -= quietZone;
    y -= quietZone;
    return x >= 0 && y >= 0 && x < matrix.size && y < matrix.size && matrix.At(x, y);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    out += kDarkOnLight;
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y);
      const bool bottom = y + 1 < side && dark(x, y + 1);
      out += top && bottom ? kFullBlock : top ? kUpperHalf : bottom ? kLowerHalf : " ";
    }
    out += kResetColours;
    out += '\n';
  }
  return out;
}

}  // namespace cli
