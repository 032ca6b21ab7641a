#pragma once
// The daily log file: records are formatted on the emitting thread and handed
// through a bounded queue to one writer thread; a full queue drops the new
// record, so logging never makes a caller wait.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/time.hpp"

namespace qarn {

class App;

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogField {
  std::string name;
  std::string value;  // its debugging form
};

// A text value in its debugging form: double quotes, with escapes.
std::string log_debug_text(std::string_view s);

// One record as the file holds it, line feed included.
std::string format_log_record(SystemTime t, LogLevel level, std::string_view target, std::string_view message,
                              const std::vector<LogField>& fields = {});

// "qarn.%Y-%m-%d.log" for the UTC date of t.
std::string log_file_name(SystemTime t);

// The app-data folder's logs, or logs in our private temporary folder.
std::filesystem::path log_dir(const App& app);
std::filesystem::path log_dir_for(const std::optional<std::filesystem::path>& app_data_dir);

// Deletes the program's own log files in dir ("qarn.YYYY-MM-DD.log") last
// written more than 7 days before now; whatever else the user keeps there
// stays. A link is judged by its own time and removed as itself.
void prune_old_logs(const std::filesystem::path& dir, SystemTime now);

using Clock = std::function<SystemTime()>;

class LogWriter {
 public:
  static constexpr std::size_t kQueueCapacity = 128'000;

  // Opens the day's file; nullptr and the error text when it cannot.
  static std::shared_ptr<LogWriter> open(const std::filesystem::path& dir, Clock clock, std::string* error,
                                         std::size_t capacity = kQueueCapacity);
  ~LogWriter();

  // Never waits: false when the queue is full and the record was dropped.
  bool push(std::string entry);
  // Waits until every queued entry has been written (for tests and exit).
  void flush();
  std::size_t dropped() const { return dropped_.load(); }
  const Clock& clock() const { return clock_; }
  std::filesystem::path current_file() const;

 private:
  LogWriter(std::filesystem::path dir, Clock clock, std::size_t capacity);
  bool open_for(SystemTime t, std::string* error);
  void run();

  std::filesystem::path dir_;
  Clock clock_;
  int fd_ = -1;
  std::filesystem::path file_;
  SystemTime next_switch_{};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::vector<std::string> ring_;
  std::size_t head_ = 0, count_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  std::atomic<std::size_t> dropped_{0};
  std::thread thread_;
};

// The handle that keeps the writer alive, and with it the process-wide
// sink: once the last copy is gone, the writer has written out what it
// holds and another start may install its own. Empty when logging could
// not start.
struct LogHandle {
  std::shared_ptr<LogWriter> writer;
  explicit operator bool() const { return writer != nullptr; }
};

// Creates the folder, prunes it, opens the day's file, starts the writer and
// installs it as the process-wide sink.
LogHandle init_logging(const App& app);
LogHandle init_logging_in(const std::filesystem::path& dir);

// The process-wide sink, as long as a LogHandle holds the writer;
// installing a second one meanwhile is refused.
bool install_log_sink(const std::shared_ptr<LogWriter>& writer);

// Emits one record through the sink (dropped below INFO or without a sink).
void log_record(LogLevel level, std::string_view target, std::string_view message,
                const std::vector<LogField>& fields = {});
inline void log_error(std::string_view target, std::string_view message) {
  log_record(LogLevel::Error, target, message);
}

// Writes out every record emitted so far, for a process that ends at once.
void flush_log();

// "file:line:column" of a place in the sources, the file relative to the
// top of the tree.
std::string source_place(const std::source_location& where);

// The fatal-error record: "PANIC: {file:line:column}" of where the fatal
// error was met and, with a message, ":\n{message}".
void log_panic(std::optional<std::string_view> message,
               const std::source_location& where = std::source_location::current());

// Routes uncaught exceptions and std::terminate into log_panic.
void install_panic_hook();

}  // namespace qarn
