// Every way a picture enters (a PNG decoded, a display captured, a capture
// recognised) refuses one above the pixel limit before it allocates its
// pixels, and takes a desktop of three 4K displays side by side.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "ocr/capture.hpp"
#include "ocr/recognition.hpp"
#include "platform/fake/fake_capture.hpp"
#include "support/files.hpp"
#include "support/scratch_dir.hpp"

namespace qarn {
namespace {

// PNG stores numbers with the highest byte first, so 11520 (0x2D00) goes out as 00 00 2D 00.
void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A PNG chunk is length, type, data and CRC. The length counts the data alone, while the CRC
// covers type and data, hence the joined body.
void chunk(std::string& png, std::string_view type, std::string_view data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  put32(png, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG whose header declares width x height RGBA pixels and whose data is
// one row's worth: small on disk, huge once decoded.
std::string declared_png(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(png, "IHDR", ihdr);
  // One filter byte plus four bytes a pixel: 120001 bytes for a width of 30000. The other rows are
  // absent, so the limit has to be applied from the header alone.
  const std::string row(1 + std::size_t{width} * 4, '\0');
  std::vector<Bytef> packed(compressBound(static_cast<uLong>(row.size())));
  uLongf n = static_cast<uLongf>(packed.size());
  // n goes in as the room in packed and comes back as the length written, which is why the chunk
  // is cut to n and not to packed.size().
  compress2(packed.data(), &n, reinterpret_cast<const Bytef*>(row.data()), static_cast<uLong>(row.size()), 1);
  chunk(png, "IDAT", std::string_view(reinterpret_cast<const char*>(packed.data()), n));
  chunk(png, "IEND", "");
  return png;
}

std::string limit_text(std::uint64_t w, std::uint64_t h) {
  return "image too large: " + std::to_string(w) + "x" + std::to_string(h) + " pixels, the limit is 64000000 pixels";
}

// 11520 x 2160 is 24883200 pixels, well under the limit of 64000000, and takes 99532800 bytes as
// RGBA.
constexpr std::uint32_t kThree4kWidth = 3 * 3840, k4kHeight = 2160;

TEST(PixelLimit, PicturesAboveItAreRefusedWhereTheyEnter) {
  testing::ScratchDir dir("pixel-limit");
  // A lifetime whose engine never builds: a capture that passes the limit
  // fails with this instead.
  OcrLifetimeParts parts = default_ocr_parts();
  // The builder must be replaced before life is constructed from parts.
  parts.build = [](App&, std::atomic<bool>&) -> Result<OcrEngineHandle> { return fail("no engine here"); };
  App app(platform::Platform{}, AppPaths{});
  OcrLifetime life(parts);

  auto png_file = [&](const std::string& name, std::string bytes) {
    const auto path = dir.path() / name;
    testing::write_file(path, bytes);
    return path;
  };
  auto decode = [](const std::filesystem::path& path) -> Status {
    auto got = platform::fake::read_png_file(path);
    if (!got) return std::unexpected(got.error());
    return {};
  };
  auto capture = [](std::uint32_t w, std::uint32_t h, bool with_desktop) -> Status {
    platform::fake::FakeScreenService screen;
    // Only the accepted capture needs real pixels; the refused sizes set no desktop, so the test
    // itself does not allocate them. The size_t cast widens the product before it is multiplied
    // out.
    if (with_desktop) screen.set_desktop(CapturedImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)});
    const platform::ScreenDisplay display{"wall", 0, 0, w, h};
    auto got = platform::capture_display_area(screen, display, 0, 0, w, h);
    if (!got) {
      // Refused before the screen was asked for anything.
      EXPECT_TRUE(screen.calls().empty());
      return std::unexpected(got.error());
    }
    return {};
  };
  auto recognize = [&](CapturedImage image) -> Status {
    auto got = recognize_with(life, app, image);
    if (!got) return std::unexpected(got.error());
    return {};
  };

  // Encoded once, by a lambda called on the spot. A failed encoding is reported here without
  // stopping the other cases.
  const auto three_4k_png = [&] {
    auto bytes = encode_png(CapturedImage{kThree4kWidth, k4kHeight,
                                          std::vector<std::uint8_t>(std::size_t{kThree4kWidth} * k4kHeight * 4)});
    EXPECT_TRUE(bytes) << bytes.error().text;
    return png_file("three-4k.png", bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  }();

  struct Case {
    std::string name;
    // Deferred, so that each entry runs inside the loop's trace and its large buffers exist only
    // while it runs.
    std::function<Status()> enter;
    std::string error;  // empty: taken
  };
  // 8001 x 8000 is 64008000, just over the limit. Two sides of UINT32_MAX would wrap to a product
  // of 1 in 32 bits, and at 4 bytes a pixel would overflow 64 bits too, so the check may not rely
  // on such a product. The refused captures carry no pixel data: the sides alone must decide.
  const std::vector<Case> cases = {
      {"a PNG declaring 30000x30000", [&] { return decode(png_file("huge.png", declared_png(30000, 30000))); },
       "read png: " + limit_text(30000, 30000)},
      {"a PNG declaring 16384x16384", [&] { return decode(png_file("square.png", declared_png(16384, 16384))); },
       "read png: " + limit_text(16384, 16384)},
      {"a PNG of three 4K displays", [&] { return decode(three_4k_png); }, ""},
      {"a display of 16384x16384", [&] { return capture(16384, 16384, false); }, limit_text(16384, 16384)},
      {"a display of 8001x8000", [&] { return capture(8001, 8000, false); }, limit_text(8001, 8000)},
      {"three 4K displays as one", [&] { return capture(kThree4kWidth, k4kHeight, true); }, ""},
      {"a capture of 30000x30000 to recognise", [&] { return recognize(CapturedImage{30000, 30000, {}}); },
       "run_image: " + limit_text(30000, 30000)},
      {"a capture whose sides overflow a product",
       [&] { return recognize(CapturedImage{UINT32_MAX, UINT32_MAX, {}}); },
       "run_image: " + limit_text(UINT32_MAX, UINT32_MAX)},
      {"a capture of three 4K displays to recognise",
       [&] {
         return recognize(CapturedImage{kThree4kWidth, k4kHeight,
                                        std::vector<std::uint8_t>(std::size_t{kThree4kWidth} * k4kHeight * 4)});
       },
       "no engine here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status got = c.enter();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().text;
    } else {
      // Fatal, because error() may not be read from a success; it also ends the test, so later
      // cases do not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace qarn
