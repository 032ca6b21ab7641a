// The capture flows' own share beside recognition, on a real X server
// (run it under xvfb-run with a 1920x1080 screen): a 400x80 one-line snipe
// and a 1920x1080 screen of 60 lines, warm engine. For each: the capture,
// the encoding, and for the screen the backdrops, grouping and the event's
// JSON; the recognition; the whole snipe through process_snipe (without
// its fixed 150 ms wait) beside Debian's tesseract reading the same region
// as a whole process. The screen's capture is split into its steps (shared
// memory made and attached, the server's copy, the first touch of its
// pages, our conversion, letting it go), with the shared memory kept
// between captures and made anew for each, beside the first capture after
// the idle time (read by request) and the time the service's thread takes
// to make the segment behind it, and the encoding into the JPEG,
// its Base64 data URL and the event's JSON.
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

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "ocr/backdrop.hpp"
#include "ocr/capture.hpp"
#include "ocr/flows/capture_commands.hpp"
#include "ocr/paragraph.hpp"
#include "ocr/recognition.hpp"
#include "platform/fake/fake_capture.hpp"
#include "platform/fake/fake_scheduler.hpp"
#include "platform/fake/fake_windows.hpp"
#include "platform/x11/x11_capture.hpp"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#undef Status
#include "support/x11_picture_window.hpp"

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
  Window root = DefaultRootWindow(d);
  Pixmap p = qarn::testing::picture_pixmap(d, root, img);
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

// One "Key: N kB" figure of a /proc/self file, kB.
long proc_kb(const char* file, const char* key) {
  FILE* f = std::fopen(file, "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  const std::string format = fmt::format("{}: %ld kB", key);
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, format.c_str(), &kb) == 1) break;
  std::fclose(f);
  return kb;
}
// The process's proportional set size, and our resident shared memory (the
// kept capture picture shows there).
long pss_kb() { return proc_kb("/proc/self/smaps_rollup", "Pss"); }
long rss_shmem_kb() { return proc_kb("/proc/self/status", "RssShmem"); }

// The steps of one whole-screen capture through shared memory, timed apart
// with plain Xlib, ms. fresh: the segment is made, attached and let go
// around the capture, as before it was kept.
struct ShmSplit {
  double make = 0, get = 0, touch = 0, alloc = 0, convert = 0, convert_bytewise = 0, release = 0;
};

ShmSplit shm_split(Display* d, bool fresh, XShmSegmentInfo& info, XImage*& img) {
  ShmSplit t;
  const int s = DefaultScreen(d);
  const auto w = static_cast<unsigned>(DisplayWidth(d, s)), h = static_cast<unsigned>(DisplayHeight(d, s));
  auto c = Clock::now();
  if (!img) {
    info = {};
    img = XShmCreateImage(d, DefaultVisual(d, s), static_cast<unsigned>(DefaultDepth(d, s)), ZPixmap, nullptr, &info, w,
                          h);
    info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
    info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    t.make = ms_since(c);
  }
  c = Clock::now();
  XShmGetImage(d, RootWindow(d, s), img, 0, 0, AllPlanes);
  t.get = ms_since(c);
  const std::size_t bytes = static_cast<std::size_t>(img->bytes_per_line) * h;
  c = Clock::now();
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes; i += 4096) sum += static_cast<unsigned char>(img->data[i]);
  t.touch = ms_since(c);
  c = Clock::now();
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  t.alloc = ms_since(c);
  // The service's pass (four words at a time, vectorised; the screen's
  // width is a multiple of four) and the byte-at-a-time one it replaced.
  c = Clock::now();
  for (unsigned y = 0; y < h; ++y) {
    const auto* src =
        reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(y) * img->bytes_per_line;
    std::uint8_t* dst = rgba.data() + static_cast<std::size_t>(y) * w * 4;
    for (unsigned q = 0; q < w / 4; ++q, src += 16, dst += 16) {
      std::uint32_t p[4];
      std::memcpy(p, src, 16);
      for (auto& v : p) v = 0xff000000u | ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
      std::memcpy(dst, p, 16);
    }
  }
  t.convert = ms_since(c);
  c = Clock::now();
  for (unsigned y = 0; y < h; ++y) {
    const auto* src =
        reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(y) * img->bytes_per_line;
    std::uint8_t* dst = rgba.data() + static_cast<std::size_t>(y) * w * 4;
    for (unsigned x = 0; x < w; ++x, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
  }
  t.convert_bytewise = ms_since(c);
  if (sum == 1) std::printf(" ");  // keeps the touch from being optimised away
  if (fresh) {
    c = Clock::now();
    XShmDetach(d, &info);
    XSync(d, False);
    shmdt(info.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    img = nullptr;
    t.release = ms_since(c);
  }
  return t;
}

void write_png(const fs::path& file, const CapturedImage& img) {
  auto bytes = qarn::encode_png(img);
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f || !bytes) std::exit(1);
  std::fwrite(bytes->data(), 1, bytes->size(), f);
  std::fclose(f);
}

// The whole snipe, its debugging line kept off the figures on standard output.
void quiet_snipe(qarn::App& app) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
  (void)qarn::process_snipe(app, 60, 530, 400, 80);
  std::fflush(stdout);
  if (saved >= 0) ::dup2(saved, STDOUT_FILENO);
  for (int fd : {saved, null})
    if (fd >= 0) ::close(fd);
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
  // The flow's pauses move a fake clock instead of waiting.
  qarn::platform::fake::FakeScheduler scheduler;
  qarn::platform::Platform p;
  p.windows = &windows;
  p.web_process = &windows;
  p.screen = screen->get();
  p.scheduler = &scheduler;
  qarn::App app(p, qarn::AppPaths{dir, fs::path(QARN_BINARY_DIR) / "src/resources"});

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
      std::fprintf(stderr, "bench_capture: %s\n", segs.error().text.c_str());
      return 1;
    }
    t = Clock::now();
    quiet_snipe(app);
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
    const std::string cmd =
        fmt::format("OMP_THREAD_LIMIT=1 tesseract '{}' stdout -l eng >/dev/null 2>&1", (dir / "region.png").string());
    if (std::system(cmd.c_str()) != 0) break;
    tess.push_back(ms_since(t));
  }
  std::printf(
      "snipe 400x80 of 1920x1080, median of %d, ms: capture %.2f, png+base64 %.2f (together %.1f %% of "
      "recognition %.1f); process_snipe %.1f; tesseract process %.1f\n",
      runs, median(cap), median(enc), 100 * (median(cap) + median(enc)) / median(rec), median(rec), median(whole),
      tess.empty() ? 0.0 : median(tess));

  // Screen translation of the whole display: the capture through the kept
  // shared memory (warm), and by request, as the first capture after the
  // idle time that lets the memory go is read (a service that keeps none).
  auto fresh_screen = qarn::platform::x11::X11ScreenService::create(nullptr, std::chrono::milliseconds(0));
  if (!fresh_screen) return 1;
  std::vector<double> scap, sfresh, sjpeg, sb64, sevent, sgroup, srec, sflush;
  std::size_t paragraphs = 0;
  for (int i = 0; i <= runs; ++i) {
    auto t = Clock::now();
    qarn::flush_compositor(**screen);
    const double fl = ms_since(t);
    t = Clock::now();
    auto cold = qarn::platform::capture_display_area(**fresh_screen, display, 0, 0, display.width, display.height);
    const double cf = ms_since(t);
    cold = {};
    t = Clock::now();
    auto img = qarn::platform::capture_display_area(**screen, display, 0, 0, display.width, display.height);
    const double c = ms_since(t);
    if (!img) {
      std::fprintf(stderr, "bench_capture: %s\n", img.error().text.c_str());
      return 1;
    }
    t = Clock::now();
    auto jpeg = qarn::encode_jpeg(*img);
    const double j = ms_since(t);
    t = Clock::now();
    std::string url = "data:image/jpeg;base64," + qarn::base64_encode(*jpeg);
    const double u = ms_since(t);
    t = Clock::now();
    auto start = qarn::to_json_text(qarn::screen_translate_start_payload(1.0, std::move(url), {0, 0, 1920, 1080}));
    const double ev = ms_since(t);
    t = Clock::now();
    auto segs = qarn::recognize_image(app, *img);
    const double r = ms_since(t);
    t = Clock::now();
    for (auto& s : *segs) s.bg = qarn::backdrop_color(*img, s.bbox);
    auto grouped = qarn::group_paragraphs(std::move(*segs));
    auto text = qarn::to_json_text(qarn::screen_translate_segments_payload(grouped));
    const double g = ms_since(t);
    paragraphs = grouped.size();
    if (i == 0) continue;  // the first capture is read by request; the segment is made behind it
    sflush.push_back(fl), sfresh.push_back(cf), scap.push_back(c), sjpeg.push_back(j);
    sb64.push_back(u), sevent.push_back(ev), srec.push_back(r), sgroup.push_back(g);
  }
  const double encoding = median(sjpeg) + median(sb64) + median(sevent);
  std::printf(
      "screen 1920x1080, 60 lines (%zu paragraphs), median of %d, ms: capture %.2f (%zu of %d through "
      "shared memory; first after idle, by request, %.2f), jpeg %.2f + base64 data url %.2f + event %.2f, "
      "backdrops+grouping+event %.2f; recognition %.1f; share %.1f %% (first after idle %.1f %%); "
      "compositor flush %.2f\n",
      paragraphs, runs, median(scap), (*screen)->shared_memory_captures(), runs + 1, median(sfresh), median(sjpeg),
      median(sb64), median(sevent), median(sgroup), median(srec),
      100 * (median(scap) + encoding + median(sgroup)) / median(srec),
      100 * (median(sfresh) + encoding + median(sgroup)) / median(srec), median(sflush));

  // The program's memory around one run with the engine resident: PSS
  // before (once the kept segment has gone) and 5 s after; the capture
  // segment that a whole display's capture leaves (shared with the X
  // server, so half of it counts) is still kept then.
  for (const bool whole_screen : {false, true}) {
    while ((*screen)->capture_buffer_bytes()) usleep(100000);
    const long before = pss_kb();
    if (whole_screen) {
      auto img = qarn::platform::capture_display_area(**screen, display, 0, 0, display.width, display.height);
      if (img) (void)qarn::recognize_image(app, *img);
    } else {
      quiet_snipe(app);
    }
    sleep(5);
    const long after = pss_kb();
    std::printf("%s: PSS %.1f MB before, %.1f MB 5 s after (%+.1f MB)\n",
                whole_screen ? "screen's recognition" : "process_snipe", before / 1024.0, after / 1024.0,
                (after - before) / 1024.0);
  }

  // How long the segment takes to be ready behind a first capture (the
  // service's own thread makes it and faults it in, a band at a time).
  std::vector<double> ready;
  for (int i = 0; i < std::min(runs, 5); ++i) {
    auto behind = qarn::platform::x11::X11ScreenService::create();
    if (!behind) return 1;
    (void)qarn::platform::capture_display_area(**behind, display, 0, 0, display.width, display.height);
    auto t = Clock::now();
    while (!(*behind)->capture_buffer_bytes() && ms_since(t) < 10000) usleep(200);
    ready.push_back(ms_since(t));
  }
  std::printf("  segment ready behind a first capture after %.2f ms\n", median(ready));

  // Where a capture's time goes.
  std::vector<ShmSplit> fresh, kept;
  XShmSegmentInfo info{};
  XImage* img = nullptr;
  // Alternately, so that a change in the machine's load falls on both.
  XShmSegmentInfo kept_info{};
  XImage* kept_img = nullptr;
  for (int i = 0; i <= 2 * runs; ++i) {
    auto f = shm_split(d, true, info, img);
    auto k = shm_split(d, false, kept_info, kept_img);
    if (i) fresh.push_back(f), kept.push_back(k);
  }
  if (kept_img) {
    XShmDetach(d, &kept_info);
    XSync(d, False);
    shmdt(kept_info.shmaddr);
    kept_img->data = nullptr;
    XDestroyImage(kept_img);
  }
  auto med = [](const std::vector<ShmSplit>& v, double ShmSplit::*f) {
    std::vector<double> x;
    for (const auto& s : v) x.push_back(s.*f);
    return median(x);
  };
  for (const auto* which : {&fresh, &kept})
    std::printf(
        "  %s segment: make+attach %.2f, XShmGetImage %.2f, first touch %.2f, picture allocated %.2f, "
        "conversion %.2f (a byte at a time %.2f), let go %.2f\n",
        which == &fresh ? "new" : "kept", med(*which, &ShmSplit::make), med(*which, &ShmSplit::get),
        med(*which, &ShmSplit::touch), med(*which, &ShmSplit::alloc), med(*which, &ShmSplit::convert),
        med(*which, &ShmSplit::convert_bytewise), med(*which, &ShmSplit::release));
  std::vector<double> by_request;
  for (int i = 0; i < std::min(runs, 5); ++i) {
    auto t = Clock::now();
    XImage* read = XGetImage(d, DefaultRootWindow(d), 0, 0, display.width, display.height, AllPlanes, ZPixmap);
    by_request.push_back(ms_since(t));
    if (read) XDestroyImage(read);
  }
  std::printf("  the whole screen through XGetImage (how regions are read) %.2f\n", median(by_request));

  // What the kept segment costs while the program idles, and that the
  // default idle time lets it go.
  (void)qarn::platform::capture_display_area(**screen, display, 0, 0, display.width, display.height);
  const long held = rss_shmem_kb();
  const std::size_t kept_bytes = (*screen)->capture_buffer_bytes();
  auto waited = Clock::now();
  while ((*screen)->capture_buffer_bytes() && ms_since(waited) < 30000) usleep(50000);
  std::printf(
      "idle: kept segment %zu bytes, our resident shared memory %ld kB while kept, %ld kB after it was let "
      "go %.1f s after the capture\n",
      kept_bytes, held, rss_shmem_kb(), ms_since(waited) / 1000);
  // The first capture once the segment has gone: read by request into heap
  // the earlier captures' pictures used (a heap given back to the system
  // would cost this capture its pages' first touch).
  {
    auto t = Clock::now();
    auto after = qarn::platform::capture_display_area(**screen, display, 0, 0, display.width, display.height);
    const double c = ms_since(t);
    t = Clock::now();
    if (!after) return 1;
    (void)qarn::encode_jpeg(*after);
    std::printf("after the idle release: capture %.2f, jpeg %.2f\n", c, ms_since(t));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  XCloseDisplay(d);
  return 0;
}
