// The capture flows' own share beside recognition, on a real X server
// (run it under xvfb-run with a 1920x1080 screen): a 400x80 one-line snipe
// and a 1920x1080 screen of 60 lines, warm engine. For each: the capture,
// the encoding, and for the screen the backdrops, grouping and the event's
// JSON; the recognition; the whole snipe through process_snipe (without
// its fixed 150 ms wait) beside Debian's tesseract reading the same region
// as a whole process.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_capture [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "bridge/dispatch.hpp"
#include "ocr/backdrop.hpp"
#include "ocr/capture.hpp"
#include "ocr/capture_commands.hpp"
#include "ocr/paragraph.hpp"
#include "ocr/recognition.hpp"
#include "platform/fake/fake_capture.hpp"
#include "platform/fake/fake_windows.hpp"
#include "platform/x11/x11_capture.hpp"
#include "windows/window_commands.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qarn::CapturedImage;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The root window shows the picture: what a capture of the screen reads.
void show_on_root(Display* d, const CapturedImage& img) {
  const int s = DefaultScreen(d);
  Window root = RootWindow(d, s);
  Pixmap p = XCreatePixmap(d, root, img.width, img.height, static_cast<unsigned>(DefaultDepth(d, s)));
  std::vector<char> bgrx(img.rgba.size());
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    bgrx[i] = static_cast<char>(img.rgba[i + 2]);
    bgrx[i + 1] = static_cast<char>(img.rgba[i + 1]);
    bgrx[i + 2] = static_cast<char>(img.rgba[i]);
  }
  XImage* xi = XCreateImage(d, DefaultVisual(d, s), static_cast<unsigned>(DefaultDepth(d, s)), ZPixmap, 0, bgrx.data(),
                            img.width, img.height, 32, 0);
  GC gc = XCreateGC(d, p, 0, nullptr);
  XPutImage(d, p, gc, xi, 0, 0, 0, 0, img.width, img.height);
  xi->data = nullptr;
  XDestroyImage(xi);
  XFreeGC(d, gc);
  XSetWindowBackgroundPixmap(d, root, p);
  XFreePixmap(d, p);
  XClearWindow(d, root);
  XSync(d, False);
}

// 60 lines of interface text in two columns at 16 pt, one snipe line at
// 22 pt in the middle of the left column's gap.
fs::path render_screen(const fs::path& dir) {
  static const char* words[] = {"settings", "window", "translate", "open",    "recent", "history", "file",
                                "edit",     "view",   "language",  "network", "saved",  "changes", "update"};
  std::string cmd =
      "/usr/bin/convert -size 1920x1080 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -fill black "
      "-pointsize 16";
  unsigned seed = 7;
  for (int col = 0; col < 2; ++col)
    for (int i = 0; i < 30; ++i) {
      std::string line;
      for (int k = 0; k < 6; ++k) {
        seed = seed * 1103515245u + 12345u;
        line += (k ? " " : "") + std::string(words[(seed >> 16) % 14]);
      }
      const int y = 40 + i * 34 + (i >= 15 ? 60 : 0);
      cmd += fmt::format(" -annotate +{}+{} '{}'", 60 + col * 960, y, line);
    }
  cmd += " -pointsize 22 -annotate +80+566 'Recent changes were saved'";
  const fs::path out = dir / "screen.png";
  cmd += " '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_capture: rendering failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return out;
}

void write_png(const fs::path& file, const CapturedImage& img) {
  auto bytes = qarn::encode_png(img);
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f || !bytes) std::exit(1);
  std::fwrite(bytes->data(), 1, bytes->size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(3, std::atoi(argv[++i]));

  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "bench_capture: no X display (run it under xvfb-run)\n");
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "qarn-capture-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  auto screen_png = qarn::platform::fake::read_png_file(render_screen(dir));
  if (!screen_png) return 1;
  show_on_root(d, *screen_png);

  auto screen = qarn::platform::x11::X11ScreenService::create();
  if (!screen) return 1;
  qarn::platform::fake::FakeWindowHost windows;
  windows.add_window("main");
  qarn::platform::Platform p;
  p.windows = &windows;
  p.screen = screen->get();
  qarn::App app(p, qarn::AppPaths{dir, fs::path(QARN_BINARY_DIR) / "src/resources"});
  app.manage(std::make_shared<qarn::commands::WarmupOverride>(qarn::commands::WarmupOverride{[](qarn::App&) {}}));
  auto hooks = std::make_shared<qarn::CaptureFlowHooks>();
  hooks->sleep = [](std::chrono::milliseconds) {};
  hooks->debug_line = [](const std::string&) {};
  hooks->error_line = [](const std::string&) {};
  app.manage(hooks);

  auto displays = (*screen)->list_displays();
  if (!displays || displays->empty()) return 1;
  const auto display = (*displays)[0];

  // Snipe: 400x80 around the 22 pt line.
  std::vector<double> cap, enc, rec, whole, tess;
  CapturedImage region;
  for (int i = 0; i <= runs; ++i) {
    auto t = Clock::now();
    auto img = qarn::platform::capture_display_area(**screen, display, 60, 530, 400, 80);
    const double c = ms_since(t);
    t = Clock::now();
    auto png = qarn::encode_png(*img);
    const auto b64 = qarn::base64_encode(*png);
    const double e = ms_since(t);
    t = Clock::now();
    auto segs = qarn::recognize_image(app, *img);
    const double r = ms_since(t);
    if (!segs) {
      std::fprintf(stderr, "bench_capture: %s\n", segs.error().c_str());
      return 1;
    }
    t = Clock::now();
    (void)qarn::process_snipe(app, 60, 530, 400, 80);
    const double w = ms_since(t);
    if (i == 0) {
      region = std::move(*img);
      std::printf("snipe reads: %s\n", qarn::build_ocr_result(std::move(*segs), 1).full_text.c_str());
      continue;  // the first run builds the engine
    }
    cap.push_back(c), enc.push_back(e), rec.push_back(r), whole.push_back(w);
  }
  write_png(dir / "region.png", region);
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    const std::string cmd = fmt::format("OMP_THREAD_LIMIT=1 tesseract '{}' stdout -l eng >/dev/null 2>&1",
                                        (dir / "region.png").string());
    if (std::system(cmd.c_str()) != 0) break;
    tess.push_back(ms_since(t));
  }
  std::printf("snipe 400x80 of 1920x1080, median of %d, ms: capture %.2f, png+base64 %.2f (together %.1f %% of "
              "recognition %.1f); process_snipe %.1f; tesseract process %.1f\n",
              runs, median(cap), median(enc), 100 * (median(cap) + median(enc)) / median(rec), median(rec),
              median(whole), tess.empty() ? 0.0 : median(tess));

  // Screen translation of the whole display.
  std::vector<double> scap, sjpeg, sgroup, srec;
  std::size_t paragraphs = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto img = qarn::platform::capture_display_area(**screen, display, 0, 0, display.width, display.height);
    scap.push_back(ms_since(t));
    t = Clock::now();
    auto jpeg = qarn::encode_jpeg_data_url(*img);
    auto start = qarn::to_json_text(qarn::screen_translate_start_payload(1.0, std::move(*jpeg), {0, 0, 1920, 1080}));
    sjpeg.push_back(ms_since(t));
    t = Clock::now();
    auto segs = qarn::recognize_image(app, *img);
    srec.push_back(ms_since(t));
    t = Clock::now();
    for (auto& s : *segs) s.bg = qarn::backdrop_color(*img, s.bbox);
    auto grouped = qarn::group_paragraphs(std::move(*segs));
    auto text = qarn::to_json_text(qarn::screen_translate_segments_payload(grouped));
    sgroup.push_back(ms_since(t));
    paragraphs = grouped.size();
  }
  std::printf("screen 1920x1080, 60 lines (%zu paragraphs), median of %d, ms: capture %.2f, jpeg+event %.2f, "
              "backdrops+grouping+event %.2f (together %.1f %% of recognition %.1f)\n",
              paragraphs, runs, median(scap), median(sjpeg), median(sgroup),
              100 * (median(scap) + median(sjpeg) + median(sgroup)) / median(srec), median(srec));
  std::error_code ec;
  fs::remove_all(dir, ec);
  XCloseDisplay(d);
  return 0;
}
