// Recognises the text of one PNG through the program's engine, build and
// filters, and prints the lines as JSON: one process per call.
//
//   qarn-ocr [--resources DIR] image.png
//
// DIR is the program's resources folder (holding ocr-v6); by default the
// one beside this tool's build of the program.
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "ocr/ocr_types.hpp"
#include "ocr/recognition.hpp"
#include "tool_resources.hpp"
#include "util/ordered_json.hpp"

namespace {

namespace fs = std::filesystem;

qarn::Result<qarn::CapturedImage> read_png(const fs::path& file) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, file.c_str())) return qarn::fail("png", png.message);
  png.format = PNG_FORMAT_RGBA;
  qarn::CapturedImage img;
  img.width = png.width;
  img.height = png.height;
  img.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, img.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return qarn::fail("png", png.message);
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path resources, image;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--resources" && i + 1 < argc) resources = argv[++i];
    else if (!a.empty() && a[0] != '-' && image.empty()) image = a;
    else {
      std::fprintf(stderr, "usage: qarn-ocr [--resources DIR] image.png\n");
      return 2;
    }
  }
  if (image.empty()) {
    std::fprintf(stderr, "usage: qarn-ocr [--resources DIR] image.png\n");
    return 2;
  }
  if (resources.empty()) resources = qarn::tool_resource_dir();

  auto img = read_png(image);
  if (!img) {
    std::fprintf(stderr, "qarn-ocr: %s\n", img.error().c_str());
    return 1;
  }
  qarn::App app(qarn::platform::Platform{}, qarn::AppPaths{qarn::default_app_data_dir(), resources});
  auto lines = qarn::recognize_image(app, *img);
  if (!lines) {
    std::fprintf(stderr, "qarn-ocr: %s\n", lines.error().c_str());
    return 1;
  }
  qarn::Json out = qarn::Json::array();
  for (const auto& s : *lines) {
    qarn::Json j = qarn::Json::object();
    j["text"] = s.text;
    j["box"] = qarn::ocr_box_json(s.bbox);
    j["score"] = s.confidence ? qarn::float32_json(*s.confidence) : qarn::Json(nullptr);
    out.push_back(std::move(j));
  }
  std::printf("%s\n", qarn::to_json_text(out).c_str());
  // The engine's threads are detached; leave without tearing down statics
  // under them.
  std::fflush(stdout);
  _exit(0);
}
