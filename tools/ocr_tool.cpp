// Recognises the text of one PNG through the program's engine, build and
// filters, and prints the lines as JSON: one process per call.
//
//   qarn-ocr [--resources DIR] image.png
//
// DIR is the program's resources folder (holding ocr-v6); by default the
// one beside this tool's build of the program.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "ocr/ocr_types.hpp"
#include "ocr/recognition.hpp"
#include "platform/fake/fake_capture.hpp"
#include "tool_resources.hpp"
#include "util/ordered_json.hpp"

namespace {

namespace fs = std::filesystem;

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

  // A picture above the pixel limit is refused before its pixels are read.
  auto img = qarn::platform::fake::read_png_file(image);
  if (!img) {
    std::fprintf(stderr, "qarn-ocr: %s\n", img.error().text.c_str());
    return 1;
  }
  qarn::App app(qarn::platform::Platform{}, qarn::AppPaths{qarn::default_app_data_dir(), resources});
  auto lines = qarn::recognize_image(app, *img);
  if (!lines) {
    std::fprintf(stderr, "qarn-ocr: %s\n", lines.error().text.c_str());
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
