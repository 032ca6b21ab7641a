#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ocr/backdrop.hpp"

namespace qarn {
namespace {

CapturedImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  CapturedImage img{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, 7});
  return img;
}

std::uint8_t* px(CapturedImage& img, std::uint32_t c, std::uint32_t r) {
  return &img.rgba[(std::size_t{r} * img.width + c) * 4];
}

TEST(Backdrop, BandOfAFractionalBoxIsExact) {
  // {10.2, 5, 5.5, 10} covers columns 10..15, rows 5..14; its band spans
  // columns 7..18 and rows 2..17 (132 pixels). Red is 255 on the first half
  // of the band in raster order, green on the second half, everything else
  // is black. The upper median is 255 in both channels only when the band
  // is exactly these pixels: one pixel more adds a 0 to both, one fewer
  // takes a 255 from one of them.
  CapturedImage img = filled(30, 30, 0, 0, 0);
  std::vector<std::uint8_t*> band;
  for (std::uint32_t r = 2; r <= 17; ++r)
    for (std::uint32_t c = 7; c <= 18; ++c)
      if (!(c >= 10 && c <= 15 && r >= 5 && r <= 14)) band.push_back(px(img, c, r));
  ASSERT_EQ(band.size(), 132u);
  for (std::size_t i = 0; i < band.size(); ++i) band[i][i < 66 ? 0 : 1] = 255;
  EXPECT_EQ(backdrop_color(img, OcrBox{10.2f, 5.0f, 5.5f, 10.0f}), "#ffff00");
}

TEST(Backdrop, BoxAtTheCornerAndOutside) {
  // A 1x1 box at (0, 0) in a 4x4 image: the 15 other pixels, valued 1..15
  // in raster order; the box's own pixel is 255 and must not count (with
  // it the upper median would move from 8 to 9).
  CapturedImage img = filled(4, 4, 0, 0, 0);
  std::uint8_t v = 1;
  for (std::uint32_t r = 0; r < 4; ++r)
    for (std::uint32_t c = 0; c < 4; ++c) px(img, c, r)[0] = (c == 0 && r == 0) ? 255 : v++;
  EXPECT_EQ(backdrop_color(img, OcrBox{0, 0, 1, 1}), "#080000");

  EXPECT_EQ(backdrop_color(img, OcrBox{0, 0, 4, 4}), std::nullopt);    // covers the image
  EXPECT_EQ(backdrop_color(img, OcrBox{7, 0, 1, 1}), std::nullopt);    // 3 pixels right of it
  EXPECT_EQ(backdrop_color(img, OcrBox{-4, -4, 1, 1}), std::nullopt);  // 3 pixels above-left
  EXPECT_EQ(backdrop_color(img, OcrBox{6, 0, 1, 1}), "#0b0000");       // band reaches column 3: 3, 7, 11, 15 -> 11
}

TEST(Backdrop, UpperMedianPerChannel) {
  // A 1-row image with the box on column 1: the band is column 0 and
  // columns 2..4, here valued in red in that order.
  struct Case {
    std::vector<std::uint8_t> band;
    const char* expected;
  } cases[] = {
      {{10, 20, 30, 40}, "#1e0000"},  // even: upper middle, 30
      {{40, 30, 10, 20}, "#1e0000"},
      {{10, 20, 30}, "#140000"},  // odd: 20
  };
  for (const auto& c : cases) {
    CapturedImage img = filled(static_cast<std::uint32_t>(c.band.size()) + 1, 1, 0, 0, 0);
    px(img, 0, 0)[0] = c.band[0];
    for (std::size_t i = 1; i < c.band.size(); ++i) px(img, static_cast<std::uint32_t>(i + 1), 0)[0] = c.band[i];
    EXPECT_EQ(backdrop_color(img, OcrBox{1, 0, 1, 1}), c.expected);
  }
}

TEST(Backdrop, ChannelsAreIndependentAndHexIsLowerCase) {
  CapturedImage img = filled(5, 5, 255, 8, 0);
  EXPECT_EQ(backdrop_color(img, OcrBox{1, 1, 2, 2}), "#ff0800");

  // Half pure black, half pure white: the upper median is white.
  CapturedImage bw = filled(5, 1, 0, 0, 0);
  px(bw, 0, 0)[0] = px(bw, 0, 0)[1] = px(bw, 0, 0)[2] = 255;
  px(bw, 2, 0)[0] = px(bw, 2, 0)[1] = px(bw, 2, 0)[2] = 255;
  EXPECT_EQ(backdrop_color(bw, OcrBox{1, 0, 1, 1}), "#ffffff");
}

TEST(Backdrop, OddBoxesNeverFault) {
  CapturedImage img = filled(8, 8, 1, 2, 3);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (OcrBox b : {OcrBox{nan, nan, nan, nan}, OcrBox{-inf, 0, inf, 1}, OcrBox{1e30f, 1e30f, 5, 5},
                   OcrBox{4, 4, -10, -10}, OcrBox{-1e30f, -1e30f, 2e30f, 2e30f}}) {
    auto c = backdrop_color(img, b);
    if (c) {
      EXPECT_EQ(*c, "#010203");
    }
  }
  // NaN edges become 0: the box is then the empty cover at the origin.
  EXPECT_EQ(backdrop_color(img, OcrBox{nan, nan, nan, nan}), "#010203");
}

}  // namespace
}  // namespace qarn
