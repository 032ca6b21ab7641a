/*
 * Turns a captured RGBA picture into JPEG or PNG bytes in memory, or into a Base64 data URL. Each
 * encoder is entered only after pixels_complete has shown that the rows it reads exist. libjpeg
 * and libpng report errors through callbacks that jump back into jpeg_encode or png_encode; these
 * return false, and the caller wraps the saved text in a failed Result.
 */
#include "image/encode.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <png.h>

#include <fmt/format.h>

namespace qarn {

namespace {

// mgr has to stay the first member: jpeg_fail casts the library's pointer to it back to the whole
// struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX] = {};
};

// Replaces libjpeg's default handler, which would end the process. It must not return, so it keeps
// the message and jumps to the setjmp in jpeg_encode.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

// Kept apart from the function that owns the buffers: nothing with a
// destructor lives between setjmp and longjmp.
bool jpeg_encode(const platform::CapturedImage& image, unsigned char** out, unsigned long* size, JpegError& err) {
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  // Zero on the first pass; jpeg_fail comes back here with 1. Set before jpeg_create_compress, so
  // that a failure in there has somewhere to land.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // With a null buffer the library allocates its own; the final pointer and size are stored by
  // jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  // The encoder skips the fourth byte itself: alpha is dropped, not blended.
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // Reads in_color_space, so it follows that field, and it resets what the lines below then
  // choose.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  // The defaults would halve the chroma resolution; factors of 1 keep a colour sample for every
  // pixel.
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  // jpeg_write_scanlines advances next_scanline. At width 1920 the stride is 7680, so row 2 starts
  // at byte 15360.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.rgba.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Handed to libpng as both its error pointer and its write pointer, so every callback reaches the
// same object.
struct PngSink {
  std::vector<std::uint8_t> bytes;
  char text[256] = {};
};

// Called repeatedly with pieces of the file, in order; each is appended.
void png_write(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + n);
}

// libpng requires that an error handler never returns. The message is cut to 255 characters and
// its terminator.
void png_fail(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->text, sizeof sink->text, "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

// Drops warnings, which libpng would otherwise print on standard error.
void png_warn(png_structp, png_const_charp) {}

bool png_encode(const platform::CapturedImage& image, PngSink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (!png) {
    std::snprintf(sink.text, sizeof sink.text, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // One exit for a missing info struct and for every later png_fail: the jump makes setjmp return
  // non-zero.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, &sink, png_write, nullptr);
  // Level 1 favours speed over size; with all filters allowed, libpng picks one for each row.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.rgba.data() + y * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// 1920x1080 needs 8294400 bytes. A longer buffer passes, and so does an empty image, which each
// encoder has to refuse for itself.
bool pixels_complete(const platform::CapturedImage& image) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(std::uint64_t{image.width}, std::uint64_t{image.height}, &n)) return false;
  if (__builtin_mul_overflow(n, std::uint64_t{4}, &n)) return false;
  return n <= image.rgba.size();
}

namespace {

// The encoder's own buffer, freed with free().
struct JpegBytes {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  JpegBytes() = default;
  // A copy would free the same buffer twice.
  JpegBytes(const JpegBytes&) = delete;
  JpegBytes& operator=(const JpegBytes&) = delete;
  ~JpegBytes() { std::free(data); }
};

Status encode_jpeg_into(const platform::CapturedImage& image, JpegBytes& out) {
  if (!pixels_complete(image)) return fail("JPEG encode failed", "the pixel buffer is smaller than the image");
  // The format's own limit; the encoder would refuse it too.
  if (image.width == 0 || image.height == 0 || image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return fail("JPEG encode failed", fmt::format("cannot encode a {}x{} image", image.width, image.height));
  JpegError err;
  if (!jpeg_encode(image, &out.data, &out.size, err)) return fail("JPEG encode failed", err.text);
  return {};
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A table look-up per character: libsodium's encoder takes constant time,
// as secrets need, and is some twenty times slower, which a screen's
// picture (a third of a megabyte of text for every screen translation)
// pays for nothing.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // Four characters for each group of three bytes begun: 5 bytes give (5 + 2) / 3 * 4 = 8. Text
  // already in out stays in front.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, p += 3, o += 4) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46, or "TWFu".
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    o[0] = kBase64[v >> 18];
    o[1] = kBase64[(v >> 12) & 63];
    o[2] = kBase64[(v >> 6) & 63];
    o[3] = kBase64[v & 63];
  }
  // One or two bytes remain; the absent ones count as zero bits and "=" fills the group: "M" gives
  // "TQ==", "Ma" gives "TWE=".
  if (n) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | (n == 2 ? std::uint32_t{p[1]} << 8 : 0u);
    o[0] = kBase64[v >> 18];
    o[1] = kBase64[(v >> 12) & 63];
    o[2] = n == 2 ? kBase64[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const platform::CapturedImage& image) {
  JpegBytes jpeg;
  QARN_TRY_STATUS(encode_jpeg_into(image, jpeg));
  // Copied, because the encoder's buffer is freed when jpeg goes out of scope.
  return std::vector<std::uint8_t>(jpeg.data, jpeg.data + jpeg.size);
}

Result<std::string> encode_jpeg_data_url(const platform::CapturedImage& image) {
  JpegBytes jpeg;
  QARN_TRY_STATUS(encode_jpeg_into(image, jpeg));
  // Straight from the encoder's buffer into the text: no copy of the bytes.
  std::string url = "data:image/jpeg;base64,";
  append_base64(url, {jpeg.data, jpeg.size});
  return url;
}

Result<std::vector<std::uint8_t>> encode_png(const platform::CapturedImage& image) {
  if (!pixels_complete(image)) return fail("PNG encode failed", "the pixel buffer is smaller than the image");
  PngSink sink;
  if (!png_encode(image, sink)) return fail("PNG encode failed", sink.text);
  // A member of a local is not moved implicitly; without std::move the whole file would be copied.
  return std::move(sink.bytes);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

}  // namespace qarn
