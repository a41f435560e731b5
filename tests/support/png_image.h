// Reads the pixels of a PNG file, for the tests that check a drawing as it
// renders: 8-bit RGB or RGBA, not interlaced (what rsvg-convert writes).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace testpng {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#RRGGBB" as a colour; black for anything else.
inline Rgb ParseColour(const std::string& hex) {
  if (hex.size() != 7 || hex[0] != '#') return {};
  const unsigned long v = std::strtoul(hex.c_str() + 1, nullptr, 16);
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline std::string ColourText(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", c.r, c.g, c.b);
  return text;
}

class PngImage {
 public:
  // nullopt, and why in `error`, for a file this reader does not take.
  static std::optional<PngImage> Decode(const std::vector<uint8_t>& file, std::string& error) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin())) {
      error = "not a PNG file";
      return std::nullopt;
    }
    PngImage image;
    int colourType = -1;
    std::vector<uint8_t> compressed;
    for (size_t at = 8; at + 12 <= file.size();) {
      const uint32_t length = Be32(&file[at]);
      if (length > file.size() - at - 12) {
        error = "a chunk runs past the end of the file";
        return std::nullopt;
      }
      const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
      const uint8_t* data = &file[at + 8];
      if (type == "IHDR" && length >= 13) {
        image.width_ = Be32(data);
        image.height_ = Be32(data + 4);
        colourType = data[9];
        if (data[8] != 8 || (colourType != 2 && colourType != 6) || data[12] != 0) {
          error = "not 8-bit RGB or RGBA without interlace";
          return std::nullopt;
        }
      } else if (type == "IDAT") {
        compressed.insert(compressed.end(), data, data + length);
      } else if (type == "IEND") {
        break;
      }
      at += 12 + size_t{length};
    }
    if (colourType < 0 || image.width_ == 0 || image.height_ == 0 || image.width_ > 1u << 14 ||
        image.height_ > 1u << 14) {
      error = "no usable IHDR";
      return std::nullopt;
    }
    image.channels_ = colourType == 6 ? 4 : 3;
    const size_t stride = size_t{image.width_} * image.channels_;
    std::vector<uint8_t> raw((stride + 1) * image.height_);
    uLongf rawSize = raw.size();
    if (uncompress(raw.data(), &rawSize, compressed.data(), compressed.size()) != Z_OK ||
        rawSize != raw.size()) {
      error = "the image data does not inflate to its size";
      return std::nullopt;
    }
    image.pixels_.assign(stride * image.height_, 0);
    for (uint32_t y = 0; y < image.height_; ++y) {
      const uint8_t filter = raw[y * (stride + 1)];
      const uint8_t* in = &raw[y * (stride + 1) + 1];
      uint8_t* out = &image.pixels_[y * stride];
      const uint8_t* up = y == 0 ? nullptr : out - stride;
      for (size_t i = 0; i < stride; ++i) {
        const int a = i >= image.channels_ ? out[i - image.channels_] : 0;
        const int b = up ? up[i] : 0;
        const int c = up && i >= image.channels_ ? up[i - image.channels_] : 0;
        int predicted = 0;
        switch (filter) {
          case 0:
            break;
          case 1:
            predicted = a;
            break;
          case 2:
            predicted = b;
            break;
          case 3:
            predicted = (a + b) / 2;
            break;
          case 4: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                      pc = std::abs(p - c);
            predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
          }
          default:
            error = "an unknown row filter";
            return std::nullopt;
        }
        out[i] = static_cast<uint8_t>(in[i] + predicted);
      }
    }
    return image;
  }

  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  // The pixel's colour over white (a transparent pixel reads white).
  Rgb At(uint32_t x, uint32_t y) const {
    if (x >= width_ || y >= height_) return {};
    const uint8_t* p = &pixels_[(size_t{y} * width_ + x) * channels_];
    if (channels_ == 3) return {p[0], p[1], p[2]};
    const auto over = [&](uint8_t v) {
      return static_cast<uint8_t>((v * p[3] + 255 * (255 - p[3]) + 127) / 255);
    };
    return {over(p[0]), over(p[1]), over(p[2])};
  }

 private:
  static uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }

  uint32_t width_ = 0, height_ = 0;
  size_t channels_ = 0;
  std::vector<uint8_t> pixels_;
};

}  // namespace testpng
