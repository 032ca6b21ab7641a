#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "core/app.hpp"
#include "platform/scheduler.hpp"
#include "util/fd.hpp"
#include "util/private_dir.hpp"
#include "util/regular_file.hpp"

namespace qarn {

namespace {

constexpr std::string_view kLoggingTarget = "qarn::logging";

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return " INFO";
    case LogLevel::Warn:
      return " WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "ERROR";
}

// Process-wide: the terminate handler and code that holds no handle log
// through it, into the one log file of the process.
// Held by the LogHandle of whoever started logging (the application's
// managed state); the sink goes with the last handle.
std::weak_ptr<LogWriter>& sink_slot() {
  static std::weak_ptr<LogWriter> slot;
  return slot;
}
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
// Read without the lock on the hot path; set once.
std::shared_ptr<LogWriter> current_sink() {
  std::lock_guard lock(sink_mutex());
  return sink_slot().lock();
}

}  // namespace

std::string log_debug_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string format_log_record(SystemTime t, LogLevel level, std::string_view target, std::string_view message,
                              const std::vector<LogField>& fields) {
  std::string line = rfc3339_micros(t);
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  line += '\n';
  return line;
}

std::string log_file_name(SystemTime t) { return "qarn." + utc_date(t) + ".log"; }

std::filesystem::path log_dir_for(const std::optional<std::filesystem::path>& app_data_dir) {
  if (app_data_dir) return *app_data_dir / "logs";
  auto tmp = private_temp_dir();
  if (!tmp) return {};
  return *tmp / "logs";
}

std::filesystem::path log_dir(const App& app) { return log_dir_for(app.paths().app_data_dir); }

namespace {

bool is_log_file_name(std::string_view name) {
  // "qarn." YYYY-MM-DD ".log"
  constexpr std::string_view kPrefix = "qarn.", kSuffix = ".log";
  if (name.size() != kPrefix.size() + 10 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  const std::string_view date = name.substr(kPrefix.size(), 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

}  // namespace

void prune_old_logs(const std::filesystem::path& dir, SystemTime now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The folder may hold what the user put there; only our own files go.
    if (!is_log_file_name(it->path().filename().string())) continue;
    // The entry's own time: a link is judged as itself, and only it goes.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    using namespace std::chrono;
    const auto written = system_clock::from_time_t(st.st_mtim.tv_sec) +
                         duration_cast<system_clock::duration>(nanoseconds(st.st_mtim.tv_nsec));
    // Entries dated in the future stay, and so does one exactly 7 days old.
    if (written > now || now - written <= std::chrono::seconds(604'800)) continue;
    // A plain file delete: sub-folders stay.
    ::unlink(it->path().c_str());
  }
}

// ---- the writer -----------------------------------------------------------

LogWriter::LogWriter(std::filesystem::path dir, Clock clock, std::size_t capacity)
    : dir_(std::move(dir)), clock_(std::move(clock)), ring_(capacity) {}

std::shared_ptr<LogWriter> LogWriter::open(const std::filesystem::path& dir, Clock clock, std::string* error,
                                           std::size_t capacity) {
  std::shared_ptr<LogWriter> w(new LogWriter(dir, std::move(clock), capacity));
  if (!w->open_for(w->clock_(), error)) return nullptr;
  w->thread_ = platform::named_thread("log-writer", [raw = w.get()] { raw->run(); });
  return w;
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool LogWriter::open_for(SystemTime t, std::string* error) {
  auto path = dir_ / log_file_name(t);
  // Only a regular file, opened without blocking: a FIFO in its place
  // would hold the start (or the writer) in the open.
  // Nor a link: the lines would land in whatever file it names.
  auto open = [&] { return open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600); };
  auto fd = open();
  if (!fd) {
    if (auto made = make_private_dirs(dir_); !made) {
      if (error) *error = "failed to create log directory: " + made.error().text;
      return false;
    }
    fd = open();
    if (!fd) {
      struct stat st {};
      const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      if (error) *error = "failed to create log file: " + (link ? std::string("a symbolic link") : fd.error().text);
      return false;
    }
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd->release();
  file_ = path;
  next_switch_ = next_utc_midnight(t);
  return true;
}

std::filesystem::path LogWriter::current_file() const {
  std::lock_guard lock(mutex_);
  return file_;
}

bool LogWriter::push(std::string entry) {
  {
    std::lock_guard lock(mutex_);
    if (count_ == ring_.size()) {
      dropped_.fetch_add(1);
      return false;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(entry);
    ++count_;
  }
  cv_.notify_one();
  return true;
}

void LogWriter::flush() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [&] { return count_ == 0 && !writing_; });
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || count_ > 0; });
    if (count_ == 0 && stop_) break;
    std::string entry = std::move(ring_[head_]);
    ring_[head_] = std::string();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    writing_ = true;
    lock.unlock();

    SystemTime now = clock_();
    if (now >= next_switch_) {
      std::string error;
      std::lock_guard file_lock(mutex_);  // current_file() reads file_
      if (!open_for(now, &error)) {
        std::fprintf(stderr, "Couldn't create writer for logs: %s\n", error.c_str());
        next_switch_ = next_utc_midnight(now);
      }
    }
    // One write per record; a failed write loses that record only.
    (void)write_all(fd_, entry);

    lock.lock();
    writing_ = false;
    if (count_ == 0) idle_cv_.notify_all();
  }
  writing_ = false;
  idle_cv_.notify_all();
}

// ---- the process-wide sink ------------------------------------------------

void flush_log() {
  if (auto w = current_sink()) w->flush();
}

bool install_log_sink(const std::shared_ptr<LogWriter>& writer) {
  std::lock_guard lock(sink_mutex());
  if (!sink_slot().expired()) return false;
  sink_slot() = writer;
  return true;
}

LogHandle init_logging_in(const std::filesystem::path& dir) {
  // The folder and the application-data folder above it hold the settings
  // too: made 0700 here when logging comes first.
  (void)make_private_dirs(dir);
  prune_old_logs(dir, std::chrono::system_clock::now());
  std::string error;
  auto writer = LogWriter::open(
      dir, [] { return std::chrono::system_clock::now(); }, &error);
  if (!writer) {
    std::fprintf(stderr, "failed to initialize rolling log file appender: %s\n", error.c_str());
    return {};
  }
  if (!install_log_sink(writer)) {
    std::fprintf(stderr, "a log sink is already installed\n");
    std::abort();
  }
  return LogHandle{writer};
}

LogHandle init_logging(const App& app) {
  auto dir = log_dir(app);
  if (dir.empty()) {
    std::fprintf(stderr, "failed to initialize rolling log file appender: failed to create log directory: %s\n",
                 "no private temporary folder");
    return {};
  }
  return init_logging_in(dir);
}

void log_record(LogLevel level, std::string_view target, std::string_view message,
                const std::vector<LogField>& fields) {
  if (level < LogLevel::Info) return;
  auto w = current_sink();
  if (!w) return;
  w->push(format_log_record(w->clock()(), level, target, message, fields));
}

std::string source_place(const std::source_location& where) {
  // The build maps the tree's own folder away; a file a compiler cache
  // handed over relative to the build folder still starts with "../".
  std::string_view file = where.file_name();
  while (file.starts_with("../")) file.remove_prefix(3);
  return fmt::format("{}:{}:{}", file, where.line(), where.column());
}

void log_panic(std::optional<std::string_view> message, const std::source_location& where) {
  std::string text = "PANIC: ";
  text += source_place(where);
  if (message) {
    text += ":\n";
    text += *message;
  }
  log_record(LogLevel::Error, kLoggingTarget, text);
}

void install_panic_hook() {
  std::set_terminate([] {
    if (auto ex = std::current_exception()) {
      try {
        std::rethrow_exception(ex);
        // Where it was thrown is not known here; the record names the place
        // that met it.
      } catch (const std::exception& e) {
        log_panic(fmt::format("uncaught exception: {}", e.what()));
      } catch (...) {
        log_panic("uncaught exception");
      }
    } else {
      log_panic("terminate called without an exception");
    }
    if (auto w = current_sink()) w->flush();
    std::abort();
  });
}

}  // namespace qarn
