// Start-up time and idle memory of desktop programs, measured the same way
// from outside for each: the clock starts at fork(), an X11 observer polls
// until a top-level window of the process is mapped and shows a painted
// frame (its pixels are neither of one colour nor the screen as it was
// before the start), and after an idle period the proportional set sizes of
// the process and all its descendants are summed.
//
//   bench_shell [--runs N] [--warmup N] [--idle SECONDS] [--timeout SECONDS]
//               [--shots DIR] [--breakdown] [--keep] [--ref NAME] NAME=COMMAND ...
//
// COMMAND is split at blanks (no shell). Programs take turns run by run;
// the summary gives each one's ratio to the reference (--ref, default the
// last program) pair by pair within a round.
// Each run gets fresh XDG folders and HOME, so no state is left from the one
// before. Needs DISPLAY (run it under xvfb-run; see shell_bench.sh).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The name is also the key into the results, the stem of the screenshot file and what --ref is
// matched against. argv has at least one word, as parse turns down an empty command.
struct Program {
  std::string name;
  std::vector<std::string> argv;
};

// The defaults hold for whatever the command line leaves out. An idle_s of 0 or less skips the
// memory figures as well as the wait, since run_once reads them only after an idle period.
struct Options {
  int runs = 5;
  int warmup = 1;
  double idle_s = 15;
  double timeout_s = 60;
  std::string shots;
  bool breakdown = false;
  bool keep = false;
  std::string ref;  // the program the others are compared with; default the last
  std::vector<Program> programs;
};

// ---- processes ----------------------------------------------------------------

struct ProcId {
  pid_t pid;
  unsigned long long start;  // start time in ticks: guards against a reused pid
};

// The few fields of /proc/<pid>/stat needed here: the parent to build the tree, the start time to
// recognise the process again, the state to tell a zombie from a live process.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  unsigned long long start = 0;
  std::string comm;
};

// Gives nullopt when the process is gone or the line does not parse, so callers treat a vanished
// process as an ordinary case.
std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name stands in parentheses and may itself hold blanks and parentheses, so it ends at the
  // last ')'. "12 (a) b) S 1" gives the name "a) b", and the fields are counted from the S.
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat s;
  s.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // After the name: state(0) ppid(1) ... starttime(19).
  if (f.size() < 20) return std::nullopt;
  s.state = f[0].empty() ? '?' : f[0][0];
  s.ppid = static_cast<pid_t>(std::stol(f[1]));
  // Pid and name are already cut off, so index 19 here is field 22 of the whole line, the start
  // time.
  s.start = std::stoull(f[19]);
  return s;
}

// The process and every descendant alive now.
std::vector<ProcId> tree(pid_t root) {
  // One pass over /proc takes a snapshot of parents, and the tree is then built from that snapshot
  // alone. Processes that end during the pass are left out.
  std::map<pid_t, ProcStat> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(n));
    if (auto s = read_stat(pid)) all[pid] = *s;
  }
  std::vector<ProcId> out;
  // A root that has ended and been reaped gives an empty list.
  if (!all.count(root)) return out;
  // The root goes first and run_once keeps this order, which the summary relies on when it takes
  // the first entry as the program itself.
  out.push_back({root, all[root].start});
  // The list grows while it is walked, hence the index: push_back may move the elements. With 10
  // the parent of 11 and 11 the parent of 12, step 0 appends 11 and step 1 appends 12.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, s] : all)
      if (s.ppid == out[i].pid) out.push_back({pid, s.start});
  return out;
}

// Also true for a zombie, whose stat entry stays readable until it is reaped.
bool same_process(const ProcId& p) {
  auto s = read_stat(p.pid);
  return s && s->start == p.start;
}

// PSS divides a shared page among the processes that map it, so the figures can be summed over a
// tree. RSS counts such a page in full for each process and would add it up several times.
struct Mem {
  std::string comm;
  pid_t pid = 0;
  long pss = 0, pss_anon = 0, pss_file = 0, pss_shmem = 0, rss = 0;  // kB
};

// The start time is compared first, so that a pid taken over by another program is not measured.
// nullopt also covers a smaps_rollup that cannot be opened.
std::optional<Mem> read_mem(const ProcId& p) {
  auto s = read_stat(p.pid);
  if (!s || s->start != p.start) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(p.pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  Mem m;
  m.comm = s->comm;
  m.pid = p.pid;
  std::string key;
  long value;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    // The first line of smaps_rollup is an address range followed by permissions; its second word
    // is no number, so it is skipped here.
    if (!(l >> key >> value)) continue;
    if (key == "Pss:") m.pss = value;
    else if (key == "Pss_Anon:") m.pss_anon = value;
    else if (key == "Pss_File:") m.pss_file = value;
    else if (key == "Pss_Shmem:") m.pss_shmem = value;
    else if (key == "Rss:") m.rss = value;
  }
  return m;
}

// A process's PSS by mapping: anonymous memory and the heap together, each
// file by its name (kB).
std::map<std::string, long> breakdown(pid_t pid) {
  // The file alternates between a mapping's header and its fields. The header sets the kind, and
  // the Pss line that follows is added to it, so several mappings of one file end up in one sum.
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> out;
  std::string line, kind = "other";
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A mapping's header: "start-end perms offset dev inode [path]".
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // Field lines can start with a hex letter too, as "AnonHugePages:" does, which is why the
      // test above also wants a '-' before the first blank.
      std::istringstream l(line);
      std::string range, perms, offset, dev, inode, path;
      l >> range >> perms >> offset >> dev >> inode;
      std::getline(l, path);
      // The path is padded with blanks on the left. For a mapping without a path nothing but
      // blanks can be left, and then the erase empties the string.
      path.erase(0, path.find_first_not_of(' '));
      // The prefix without its closing bracket also takes in named anonymous mappings,
      // "[anon:...]".
      if (path.empty() || path.rfind("[anon", 0) == 0 || path == "[heap]") kind = "[anonymous and heap]";
      else if (path.rfind("/memfd:", 0) == 0 || path.rfind("/dev/shm", 0) == 0) kind = "[shared memory]";
      else kind = path.front() == '/' ? fs::path(path).filename().string() : path;
      continue;
    }
    // The colon belongs to the test: without it "Pss_Dirty:" and its like would be added on top of
    // the total they are part of.
    if (line.rfind("Pss:", 0) == 0) out[kind] += std::atol(line.c_str() + 4);
  }
  return out;
}

// ---- the screen -----------------------------------------------------------------

struct Image {
  // x and y are the position of the top left pixel on the root window, so a window's image can be
  // laid over the one of the screen. Pixels are stored row by row without padding; an empty px
  // means that nothing could be read.
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<std::uint32_t> px;  // 0xRRGGBB
};

// Reads from the drawable's own corner; x and y are just noted in the result. If XGetImage fails,
// say because the window has gone, the empty image makes painted answer false and the next poll
// tries again.
Image grab(Display* d, Window win, int w, int h, int x, int y) {
  Image img;
  XImage* xi = XGetImage(d, win, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!xi) return img;
  img = {x, y, w, h, {}};
  img.px.resize(static_cast<std::size_t>(w) * h);
  // 32-bit little-endian pixels can be copied a row at a time, stepping by bytes_per_line because
  // rows may be padded. Other layouts go through XGetPixel, one call a pixel.
  const bool direct = xi->bits_per_pixel == 32 && xi->byte_order == LSBFirst;
  for (int j = 0; j < h; ++j) {
    std::uint32_t* row = img.px.data() + static_cast<std::size_t>(j) * w;
    if (direct) {
      std::memcpy(row, xi->data + static_cast<std::ptrdiff_t>(j) * xi->bytes_per_line, static_cast<std::size_t>(w) * 4);
      // The top byte carries no colour and may differ between windows and the screen, which would
      // upset the comparison in painted.
      for (int i = 0; i < w; ++i) row[i] &= 0xffffff;
    } else {
      for (int i = 0; i < w; ++i) row[i] = XGetPixel(xi, i, j) & 0xffffff;
    }
  }
  XDestroyImage(xi);
  return img;
}

// A frame with content: not of one colour, and at least 1 % of its pixels
// differ from the screen before the start (an unpainted window may show
// whatever lay under it).
bool painted(const Image& img, const Image& before) {
  if (img.px.empty()) return false;
  bool uniform = std::all_of(img.px.begin(), img.px.end(), [&](std::uint32_t p) { return p == img.px[0]; });
  if (uniform) return false;
  std::size_t differ = 0;
  for (int j = 0; j < img.h; ++j)
    for (int i = 0; i < img.w; ++i) {
      int sx = img.x + i, sy = img.y + j;
      // Pixels beyond the edges of the earlier screen image have nothing to be compared with and
      // count as different.
      if (sx < 0 || sy < 0 || sx >= before.w || sy >= before.h) {
        ++differ;
        continue;
      }
      if (img.px[static_cast<std::size_t>(j) * img.w + i] != before.px[static_cast<std::size_t>(sy) * before.w + sx])
        ++differ;
    }
  // The 1 % in whole numbers: a window of 800x600 has 480000 pixels and needs 4800 that differ.
  return differ * 100 >= img.px.size();
}

std::optional<long> wm_pid(Display* d, Window w) {
  static Atom atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success)
    return std::nullopt;
  std::optional<long> out;
  // Xlib hands over format 32 items as longs even where a long has 64 bits, so the value must be
  // read as a long.
  if (data && n == 1 && format == 32) out = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return out;
}

struct Shown {
  Window win;
  int x, y, w, h;
};

// Mapped top-level windows of the process (and, under a window manager,
// the client windows in its frames), at least 64x64.
std::vector<Shown> shown_windows(Display* d, pid_t pid) {
  std::vector<Shown> out;
  Window root = DefaultRootWindow(d), r, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return out;
  std::vector<Window> cands(kids, kids + n);
  if (kids) XFree(kids);
  // Walks a copy, because the insert below may move the elements of cands, and because the search
  // is to go just one level below the top-level windows.
  for (Window top : std::vector<Window>(cands)) {
    Window* sub = nullptr;
    unsigned m = 0;
    if (XQueryTree(d, top, &r, &parent, &sub, &m) && sub) {
      cands.insert(cands.end(), sub, sub + m);
      XFree(sub);
    }
  }
  for (Window w : cands) {
    auto p = wm_pid(d, w);
    if (!p || *p != pid) continue;
    XWindowAttributes a;
    // IsViewable requires the ancestors to be mapped as well, so a client in a frame that is still
    // unmapped does not count yet.
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 64 || a.height < 64) continue;
    int x = 0, y = 0;
    Window child;
    // The attributes give a position relative to the parent, which for a framed client is the
    // frame. painted needs it relative to the root.
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    out.push_back({w, x, y, a.width, a.height});
  }
  return out;
}

int count_viewable(Display* d, pid_t pid) { return static_cast<int>(shown_windows(d, pid).size()); }

void write_ppm(const std::string& path, const Image& img) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << img.w << " " << img.h << "\n255\n";
  for (auto p : img.px) {
    // The cast keeps the low byte of each shift: 0x336699 is written as 33, 66, 99.
    char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(rgb, 3);
  }
}

// ---- one run ----------------------------------------------------------------------

struct RunResult {
  // The round is stored because failed runs are not kept, so the position in a list of results
  // does not tell which round a run belongs to. With a breakdown, own[i] goes with mem[i]; without
  // one it is empty. mem stays empty when there was no idle period.
  int round = 0;
  bool ok = false;
  std::string error;
  double mapped_ms = 0, painted_ms = 0;
  std::vector<Mem> mem;
  std::vector<std::map<std::string, long>> own;  // per process in mem, with --breakdown
  int viewable = 0;
  long total() const {
    long t = 0;
    for (auto& m : mem) t += m.pss;
    return t;
  }
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Collects any ended child, including orphans adopted through the subreaper setting in main. It
// takes exit states from anyone who wants them, so run_once calls waitpid on its own pid and
// reaches this only through end_all.
void reap() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {}
}

// Ends the process and every descendant it still has: a polite request
// first, then force for what is left.
void end_all(pid_t root) {
  // The list must be made before the signal: once the root has ended, its children have another
  // parent and can no longer be found from it.
  auto procs = tree(root);
  // Only the root is asked, which leaves it up to 5 s to shut its helpers down in its own way.
  kill(root, SIGTERM);
  auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    reap();
    bool any = std::any_of(procs.begin(), procs.end(), [](const ProcId& p) {
      auto s = read_stat(p.pid);
      // A zombie has already ended and merely waits to be reaped, so it is not worth waiting for.
      return s && s->start == p.start && s->state != 'Z';
    });
    if (!any || Clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The start time is checked once more before force is used, since a pid freed during the wait
  // may now belong to an unrelated process.
  for (auto& p : procs)
    if (same_process(p)) kill(p.pid, SIGKILL);
  // Waits at most 100 times 20 ms, about 2 s, for the killed processes to disappear, so that they
  // do not load the next run.
  for (int i = 0; i < 100; ++i) {
    reap();
    if (std::none_of(procs.begin(), procs.end(), same_process)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads the whole file and keeps its end, where the reason for a failure is likely to be. A file
// that cannot be opened gives an empty string.
std::string tail(const fs::path& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

// One start from fork to clean-up: prepare folders and the earlier screen image, start the
// program, poll for the first painted window, idle, read the memory, end the tree. A failure after
// the fork sets error and still passes through end_all.
RunResult run_once(Display* d, const Program& prog, const Options& o, const std::string& shot) {
  RunResult r;
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/qarn-shell-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    r.error = "mkdtemp failed";
    return r;
  }
  fs::path scratch = tmpl;
  for (const char* sub : {"data", "config", "cache", "state", "runtime"}) fs::create_directories(scratch / sub);
  // The XDG rules want the runtime folder to be accessible to its owner alone, and some programs
  // refuse one that is more open.
  chmod((scratch / "runtime").c_str(), 0700);
  const fs::path log = scratch / "output.log";

  Window root = DefaultRootWindow(d);
  XWindowAttributes ra;
  XGetWindowAttributes(d, root, &ra);
  // Has to be taken before the fork, while nothing of the program can be on screen; painted
  // compares each window with it.
  Image before = grab(d, root, ra.width, ra.height, 0, 0);

  std::vector<char*> argv;
  for (auto& a : prog.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Lets the server finish the requests sent so far, so that their cost does not fall into the
  // measured time.
  XSync(d, False);
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Set in the child, so the benchmark's own environment stays as it was for the next run.
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
    setenv("HOME", scratch.c_str(), 1);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execvp(argv[0], argv.data());
    std::perror("exec");
    // _exit leaves the output buffers copied from the parent alone; exit would flush them and
    // print pending text twice. A command that cannot be started is then reported as having ended
    // before it painted, with the message from perror in the log.
    _exit(127);
  }
  if (pid < 0) {
    r.error = "fork failed";
    return r;
  }

  const auto deadline = t0 + std::chrono::duration<double>(o.timeout_s);
  bool mapped = false;
  Image frame;
  while (true) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.error = "the program ended before it painted; its output:\n" + tail(log, 2000);
      break;
    }
    if (Clock::now() > deadline) {
      r.error = "no painted window within the time-out; its output:\n" + tail(log, 2000);
      break;
    }
    auto wins = shown_windows(d, pid);
    // Noted at the first poll that finds a window and not changed after that, while painting may
    // take many more polls.
    if (!wins.empty() && !mapped) {
      mapped = true;
      r.mapped_ms = ms_since(t0);
    }
    bool done = false;
    for (auto& w : wins) {
      Image img = grab(d, w.win, w.w, w.h, w.x, w.y);
      if (painted(img, before)) {
        // Read after the grab and the comparison, so the figure includes their time and up to one
        // polling pause of 3 ms.
        r.painted_ms = ms_since(t0);
        frame = std::move(img);
        done = true;
        break;
      }
    }
    if (done) {
      r.ok = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // Written after both times have been taken, so that the disk work is not part of them.
  if (r.ok && !shot.empty()) write_ppm(shot, frame);

  if (r.ok && o.idle_s > 0) {
    auto until = Clock::now() + std::chrono::duration<double>(o.idle_s);
    while (Clock::now() < until) {
      int status;
      // An early end makes the whole run a failure: its memory could no longer be compared with
      // that of the other runs.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        r.ok = false;
        r.error = "the program ended while idle; its output:\n" + tail(log, 2000);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (r.ok) {
      for (auto& p : tree(pid))
        if (auto m = read_mem(p)) r.mem.push_back(*m);
      // Only processes of 10 MB PSS or more are broken down. The others get an empty map, which
      // keeps own and mem in step by index.
      if (o.breakdown)
        for (auto& m : r.mem) r.own.push_back(m.pss >= 10 * 1024 ? breakdown(m.pid) : std::map<std::string, long>{});
      r.viewable = count_viewable(d, pid);
    }
  }
  end_all(pid);
  // A failed run keeps its folder even without --keep, so that its full output can be read.
  if (o.keep || !r.ok) {
    std::fprintf(stderr, "  (run folder kept: %s)\n", scratch.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  return r;
}

// ---- figures ------------------------------------------------------------------------

struct Spread {
  double min = 0, median = 0, max = 0;
};

// Takes a copy because it sorts. With an even count the median is the mean of the middle two: 1,
// 2, 4, 9 gives 3. No values give three zeros.
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), med, v.back()};
}

// Descendants grouped by their name; the program itself as "program".
std::string kind_of(const std::string& comm, bool root) { return root ? "program" : comm; }

void usage() {
  std::fprintf(stderr,
               "usage: bench_shell [--runs N] [--warmup N] [--idle SECONDS] [--timeout SECONDS] [--shots DIR]\n"
               "                   [--breakdown] [--keep] [--ref NAME] NAME=COMMAND ...\n");
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the argument it returns, so the loop does not look at it again; null means
    // that the option came last.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--runs" || a == "--warmup" || a == "--idle" || a == "--timeout" || a == "--shots" || a == "--ref") {
      const char* v = value();
      if (!v) return std::nullopt;
      if (a == "--runs") o.runs = std::atoi(v);
      if (a == "--warmup") o.warmup = std::atoi(v);
      if (a == "--idle") o.idle_s = std::atof(v);
      if (a == "--timeout") o.timeout_s = std::atof(v);
      if (a == "--shots") o.shots = v;
      if (a == "--ref") o.ref = v;
    } else if (a == "--breakdown") {
      o.breakdown = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      // Splits at the first '=', so the command may contain more of them: "a=prog --x=1" is the
      // program "a" with the words "prog" and "--x=1".
      Program p{a.substr(0, eq), {}};
      std::istringstream words(a.substr(eq + 1));
      std::string w;
      while (words >> w) p.argv.push_back(w);
      if (p.argv.empty()) return std::nullopt;
      o.programs.push_back(std::move(p));
    } else {
      return std::nullopt;
    }
  }
  // atoi gives 0 for text that is not a number, so "--runs x" is turned down here too.
  if (o.programs.empty() || o.runs < 1 || o.warmup < 0) return std::nullopt;
  if (o.ref.empty()) o.ref = o.programs.back().name;
  if (std::none_of(o.programs.begin(), o.programs.end(), [&](const Program& p) { return p.name == o.ref; }))
    return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  const Options& o = *opts;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "bench_shell: no X display (run it under xvfb-run, see shell_bench.sh)\n");
    return 2;
  }
  // A window can go away between listing and reading it: such errors are
  // expected and not fatal.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // Descendants whose parent ends come to us, so none escapes the count or
  // the clean-up.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (!o.shots.empty()) fs::create_directories(o.shots);

  std::map<std::string, std::vector<RunResult>> results;
  // The rounds are the outer loop, so the programs of one round run close together in time, which
  // the ratios at the end depend on.
  for (int round = 0; round < o.warmup + o.runs; ++round) {
    const bool counted = round >= o.warmup;
    for (const auto& p : o.programs) {
      std::string shot;
      // One picture per program, from the first counted round.
      if (!o.shots.empty() && round == o.warmup) shot = o.shots + "/" + p.name + ".ppm";
      RunResult r = run_once(d, p, o, shot);
      r.round = round;
      std::printf("%-10s %s %2d: ", p.name.c_str(), counted ? "run   " : "warmup",
                  counted ? round - o.warmup + 1 : round + 1);
      if (!r.ok) {
        std::printf("FAILED: %s\n", r.error.c_str());
        std::fflush(stdout);
        // A failed run never reaches results and so adds nothing to the summary or the ratios.
        continue;
      }
      std::printf("mapped %7.1f ms, painted %7.1f ms", r.mapped_ms, r.painted_ms);
      if (!r.mem.empty()) {
        std::printf(", PSS %7.1f MB over %zu processes, %d windows shown\n", r.total() / 1024.0, r.mem.size(),
                    r.viewable);
        for (std::size_t i = 0; i < r.mem.size(); ++i) {
          const Mem& m = r.mem[i];
          std::printf("    %-18s pid %-7d PSS %8.1f MB (anon %7.1f, file %7.1f, shmem %6.1f), RSS %7.1f MB\n",
                      m.comm.c_str(), m.pid, m.pss / 1024.0, m.pss_anon / 1024.0, m.pss_file / 1024.0,
                      m.pss_shmem / 1024.0, m.rss / 1024.0);
          if (i >= r.own.size()) continue;
          // The largest parts, down to 1 MB.
          std::vector<std::pair<long, std::string>> parts;
          // The size goes first in the pair so that sorting orders by size; the reverse iterators
          // put the largest first.
          for (auto& [k, v] : r.own[i]) parts.push_back({v, k});
          std::sort(parts.rbegin(), parts.rend());
          for (auto& [v, k] : parts)
            if (v >= 1024) std::printf("        %-40s %8.1f MB\n", k.c_str(), v / 1024.0);
        }
      } else {
        std::printf("\n");
      }
      std::fflush(stdout);
      if (counted) results[p.name].push_back(std::move(r));
    }
  }
  XCloseDisplay(d);

  std::printf("\nsummary (min / median / max over counted runs)\n");
  for (const auto& p : o.programs) {
    const auto& rs = results[p.name];
    std::vector<double> mapped, paint, pss;
    std::map<std::string, std::vector<double>> kinds;
    for (auto& r : rs) {
      mapped.push_back(r.mapped_ms);
      paint.push_back(r.painted_ms);
      if (!r.mem.empty()) pss.push_back(r.total() / 1024.0);
      // Processes of the same name are added up within a run before the spread is taken: two
      // helpers of 30 and 20 MB count as one value of 50. Runs without such a process add no value
      // for it.
      std::map<std::string, double> k;
      for (std::size_t i = 0; i < r.mem.size(); ++i) k[kind_of(r.mem[i].comm, i == 0)] += r.mem[i].pss / 1024.0;
      for (auto& [name, v] : k) kinds[name].push_back(v);
    }
    auto m = spread(mapped), pt = spread(paint), ps = spread(pss);
    std::printf("%-10s %zu runs: mapped %.0f / %.0f / %.0f ms; painted %.0f / %.0f / %.0f ms", p.name.c_str(),
                rs.size(), m.min, m.median, m.max, pt.min, pt.median, pt.max);
    if (!pss.empty()) std::printf("; PSS %.1f / %.1f / %.1f MB", ps.min, ps.median, ps.max);
    std::printf("\n");
    for (auto& [name, v] : kinds) {
      auto s = spread(v);
      std::printf("    %-18s PSS median %7.1f MB (%.1f-%.1f)\n", name.c_str(), s.median, s.min, s.max);
    }
  }
  // Against the last program, run by run of the same round, so that a drift
  // of the machine's speed cancels out.
  const std::string& ref = o.ref;
  if (o.programs.size() > 1) {
    std::printf("\nratios to %s, pair by pair (min / median / max)\n", ref.c_str());
    for (const auto& p : o.programs) {
      if (p.name == ref) continue;
      std::vector<double> paint, pss;
      // Pairs are matched by round, so a round in which either program failed drops out.
      for (auto& a : results[p.name])
        for (auto& b : results[ref])
          if (a.round == b.round) {
            // Below 1 means faster than the reference: 200 ms against 400 ms gives 0.50.
            paint.push_back(a.painted_ms / b.painted_ms);
            if (!a.mem.empty() && !b.mem.empty()) pss.push_back(static_cast<double>(a.total()) / b.total());
          }
      auto pt = spread(paint), ps = spread(pss);
      std::printf("%-14s painted %.2f / %.2f / %.2f", p.name.c_str(), pt.min, pt.median, pt.max);
      if (!pss.empty()) std::printf("; PSS %.2f / %.2f / %.2f", ps.min, ps.median, ps.max);
      std::printf("\n");
    }
  }
  return 0;
}
