// A QR code for the terminal: the symbol of a text (error correction level M, as the desktop
// page draws it) and its drawing in Unicode half blocks, two module rows per line of text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cli {

// The modules of a QR symbol, row by row: `size` × `size`, true for dark. No quiet zone.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;

  bool At(int x, int y) const { return dark[static_cast<size_t>(y * size + x)]; }
};

// The symbol of `text`, the smallest version that holds it. kInvalid for a text no QR version
// holds or one with a NUL byte.
base::Result<QrMatrix> EncodeQr(std::string_view text);

// Modules of light margin drawn around the symbol; four is what readers expect.
inline constexpr int kQrQuietZone = 4;

// The matrix with a light margin of `quietZone` modules, drawn on lines of text: each
// character covers one module column and two module rows ("▀" dark above, "▄" dark below,
// "█" both, " " neither); an odd last row has light below it. Each line sets its own colours,
// pure black on pure white from the 256-colour cube, and resets them before its end, so the
// code scans on dark and light terminals alike and no colour leaks into the next line.
std::string DrawQrHalfBlocks(const QrMatrix& matrix, int quietZone = kQrQuietZone);

}  // namespace cli
