// The screen's pictures as files, read back with the real decoders (and
// the Base64 with another encoder's decoder).
#include "image/encode.hpp"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <sodium.h>

namespace qarn {
namespace {

using platform::CapturedImage;

// A picture needs width * height * 4 bytes: 2x3 needs 24, so 23 is incomplete. UINT32_MAX squared
// times 4 is close to 2^66, beyond 64 bits, so a wrapped product must not pass for a small size.
// Both encoders have to refuse such sizes as well.
TEST(ImagePixels, AnOverflowingSizeIsNeverComplete) {
  EXPECT_TRUE(pixels_complete(CapturedImage{2, 3, std::vector<std::uint8_t>(24)}));
  EXPECT_FALSE(pixels_complete(CapturedImage{2, 3, std::vector<std::uint8_t>(23)}));
  EXPECT_FALSE(pixels_complete(CapturedImage{UINT32_MAX, UINT32_MAX, std::vector<std::uint8_t>(16)}));
  EXPECT_FALSE(encode_jpeg_data_url(CapturedImage{UINT32_MAX, 2, {}}));
  EXPECT_FALSE(encode_png(CapturedImage{2, UINT32_MAX, {}}));
}

// A 2x2 picture: opaque red, green, blue and a fully transparent grey.
CapturedImage four_pixels() {
  return CapturedImage{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 0}};
}

// Decoded data is shorter than its text, so a buffer of the text's size is enough and is then cut
// to the decoded length. The original variant requires the standard alphabet and padding.
std::vector<std::uint8_t> from_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t n = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(n);
  return out;
}

// mgr must stay the first member: libjpeg hands back a pointer to it, which the error callback
// casts to the whole struct to reach jump.
struct JpegRead {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

TEST(ImageEncode, JpegIsBaselineQuality75WithoutSubsamplingAndKeepsHiddenColours) {
  auto url = encode_jpeg_data_url(four_pixels());
  ASSERT_TRUE(url) << url.error().text;
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  EXPECT_EQ(url->substr(prefix.size(), 4), "/9j/");  // FF D8 FF
  EXPECT_EQ(url->find('\n'), std::string::npos);
  auto bytes = from_base64(url->substr(prefix.size()));

  jpeg_decompress_struct d{};
  JpegRead err;
  d.err = jpeg_std_error(&err.mgr);
  // error_exit must not return to libjpeg, and its default ends the process, so the callback jumps
  // back to the setjmp below and the test fails normally.
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegRead*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    FAIL() << "the JPEG does not decode";
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), bytes.size());
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  EXPECT_EQ(d.image_width, 2u);
  EXPECT_EQ(d.image_height, 2u);
  EXPECT_EQ(d.num_components, 3);
  EXPECT_FALSE(d.progressive_mode);
  // Factors of 1 in both directions for each component mean the chrominance is stored at full
  // resolution.
  for (int i = 0; i < d.num_components; ++i) {
    EXPECT_EQ(d.comp_info[i].h_samp_factor, 1);
    EXPECT_EQ(d.comp_info[i].v_samp_factor, 1);
  }
  // Annex K's first entries 16 (luminance) and 17 (chrominance) at 50 %.
  ASSERT_TRUE(d.quant_tbl_ptrs[0] && d.quant_tbl_ptrs[1]);
  // Quality 75 scales the tables by 200 - 2 * 75 = 50 %. With rounding, the three checked entries
  // become 850 / 100 = 8, 900 / 100 = 9 and 5000 / 100 = 50.
  EXPECT_EQ(d.quant_tbl_ptrs[0]->quantval[0], (16 * 50 + 50) / 100);
  EXPECT_EQ(d.quant_tbl_ptrs[1]->quantval[0], (17 * 50 + 50) / 100);
  EXPECT_EQ(d.quant_tbl_ptrs[0]->quantval[63], (99 * 50 + 50) / 100);  // the bottom-right entry
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  std::vector<std::uint8_t> rgb(12);
  while (d.output_scanline < d.output_height) {
    // Two pixels of three bytes make a 6-byte row, so the fourth pixel starts at byte 9, where the
    // last check reads it.
    JSAMPROW row = rgb.data() + d.output_scanline * 6;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  // The transparent pixel keeps its grey: alpha is dropped, not blended
  // toward black or white.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[9 + c], 128, 40) << c;
}

TEST(ImageEncode, PngKeepsAllFourChannels) {
  const CapturedImage in = four_pixels();
  auto bytes = encode_png(in);
  ASSERT_TRUE(bytes) << bytes.error().text;
  png_image png{};
  // libpng checks this field, so it must be set before the read begins.
  png.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&png, bytes->data(), bytes->size())) << png.message;
  // Checked before the next line overwrites format: this is what the file holds, while the
  // assignment only selects the output layout and would supply an alpha channel even if the file
  // had none.
  EXPECT_EQ(png.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
  png.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(png));
  ASSERT_TRUE(png_image_finish_read(&png, nullptr, out.data(), 0, nullptr)) << png.message;
  // PNG is lossless, so all 16 bytes must match, including the colour under the fully transparent
  // pixel.
  EXPECT_EQ(out, in.rgba);
}

TEST(ImageEncode, Base64IsTheStandardAlphabetWithPadding) {
  // Chosen to hit both special characters: the first three bytes split into the 6-bit values 62,
  // 63, 63, 62, or "+//+". The lone 0x41 gives 16 and 16, "QQ", plus two padding signs.
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xfe, 0x41};
  EXPECT_EQ(base64_encode(bytes), "+//+QQ==");
  EXPECT_EQ(base64_encode({}), "");
  // RFC 4648's own vectors: every length of the last group.
  const std::pair<std::string_view, std::string_view> cases[] = {{"f", "Zg=="},         {"fo", "Zm8="},
                                                                 {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
                                                                 {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, want] : cases)
    EXPECT_EQ(base64_encode({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}), want) << in;
  // Every byte value in every position of a group, read back by another
  // decoder.
  std::vector<std::uint8_t> all(256 * 3 + 2);
  // 7 is odd and the groups are 3 long, so each position steps by 21 modulo 256, also odd, and
  // passes through all 256 values in 256 groups.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  // Lengths 768, 769 and 770 leave 0, 1 and 2 bytes in the last group, covering each kind of
  // padding.
  for (std::size_t n : {all.size() - 2, all.size() - 1, all.size()}) {
    const std::span<const std::uint8_t> part(all.data(), n);
    EXPECT_EQ(from_base64(base64_encode(part)), std::vector<std::uint8_t>(part.begin(), part.end())) << n;
  }
}

}  // namespace
}  // namespace qarn
