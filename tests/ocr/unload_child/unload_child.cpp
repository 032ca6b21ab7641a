// The engine's unload in a process shaped like the program's: nothing of
// the engine is linked in, so the module brings OpenCV, protobuf and ONNX's
// protobuf classes along on its first build, as it does in the program.
// Arguments: resources folder, data folder, PNG, cycles. Prints each
// cycle's text and "ok", or the failure, and exits non-zero on failure.
// With "memory" in place of the cycles: builds the engine, reads the PNG
// once on a thread of its own as a blocking-pool worker would, and prints
// by how many MB the process's anonymous memory had grown over that run
// once the engine gave it back (at most 5 s after the run), or at 5 s.
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/app.hpp"
#include "ocr/lifetime.hpp"
#include "ocr/ort_runtime.hpp"
#include "ocr/recognition.hpp"
#include "ocr/unload_cycles.hpp"

namespace {

qarn::Result<qarn::CapturedImage> read_png(const char* file) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, file)) return qarn::fail("png", png.message);
  png.format = PNG_FORMAT_RGBA;
  qarn::CapturedImage img{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr)) return qarn::fail("png", png.message);
  return img;
}

// The process's anonymous memory in kB.
long anonymous_kb() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Anonymous:" && in >> kb) return kb;
    in.ignore(1 << 10, '\n');
  }
  return -1;
}

int memory_after_a_run(qarn::App& app, const qarn::CapturedImage& image) {
  auto engine = qarn::ocr_engine(app);
  if (!engine) {
    std::printf("%s\n", engine.error().text.c_str());
    return 1;
  }
  const long before = anonymous_kb();
  qarn::Result<std::vector<qarn::OcrSegment>> read = qarn::fail("not run");
  std::thread([&] { read = qarn::recognize_image(app, image); }).join();
  if (!read || read->empty()) {
    std::printf("%s\n", read ? "nothing read" : read.error().text.c_str());
    return 1;
  }
  long grew_mb = 0;
  for (int tenth = 0; tenth <= 50; ++tenth) {
    grew_mb = (anonymous_kb() - before) / 1024;
    if (grew_mb <= 40) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("grew: %ld MB\n", grew_mb);
  std::fflush(stdout);
  // The unload timer's thread sleeps on; leave without waiting for it.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s RESOURCES DATA PNG CYCLES\n", argv[0]);
    return 2;
  }
  for (const char* lib : {"libprotobuf.so.32", "libonnx_proto.so.1", "libopencv_core.so.406"}) {
    const auto file = std::filesystem::path("/usr/lib/x86_64-linux-gnu") / lib;
    if (!std::filesystem::exists(file) || qarn::ocr::library_mapped(file)) {
      std::printf("%s is missing or mapped before the first build\n", lib);
      return 1;
    }
  }
  auto image = read_png(argv[3]);
  if (!image) {
    std::printf("%s\n", image.error().text.c_str());
    return 1;
  }
  qarn::App app(qarn::platform::Platform{},
                qarn::AppPaths{std::filesystem::path(argv[2]), std::filesystem::path(argv[1])});
  if (std::string(argv[4]) == "memory") return memory_after_a_run(app, *image);
  auto texts = qarn::test::unload_cycles(app, *image, std::atoi(argv[4]));
  if (!texts) {
    std::printf("%s\n", texts.error().text.c_str());
    return 1;
  }
  for (const auto& t : *texts) std::printf("text: %s\n", t.c_str());
  std::printf("ok\n");
  return 0;
}
