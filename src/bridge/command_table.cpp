// The table of every command of the interface, joined from the rows that
// each area keeps beside its bodies, and the dispatch of one call.
#include "bridge/command_table.hpp"

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "ai/ai_commands.hpp"
#include "core/heap_trim.hpp"
#include "core/logging.hpp"
#include "input/input_commands.hpp"
#include "ocr/flows/ocr_commands.hpp"
#include "platform/scheduler.hpp"
#include "store/store_commands.hpp"
#include "windows/window_commands.hpp"

namespace qarn {

namespace {

template <class Rows>
constexpr std::size_t row_count = std::tuple_size_v<Rows>;

// Only the row counts are compared here. The sum must equal kCommandCount, because joined_table
// writes that many slots without a bounds check of its own.
static_assert(row_count<decltype(kStoreCommandRows)> + row_count<decltype(kAiCommandRows)> +
                      row_count<decltype(kWindowCommandRows)> + row_count<decltype(kInputCommandRows)> +
                      row_count<decltype(kOcrCommandRows)> ==
                  kCommandCount,
              "every command has exactly one row");

using Table = std::array<CommandRow, kCommandCount>;

// Built on first use rather than at static initialisation, so no order
// between the areas' objects matters.
const Table& joined_table() {
  static const Table table = [] {
    Table t{};
    std::size_t n = 0;
    // Appends one area's rows at the shared index n. The order of the add calls below is therefore
    // the table order that command_names reports.
    auto add = [&](const auto& rows) {
      for (const auto& row : rows) t[n++] = row;
    };
    add(kStoreCommandRows);
    add(kAiCommandRows);
    add(kWindowCommandRows);
    add(kInputCommandRows);
    add(kOcrCommandRows);
    return t;
  }();
  return table;
}

}  // namespace

std::span<const CommandRow, kCommandCount> command_table() { return joined_table(); }

}  // namespace qarn

namespace qarn {

namespace {

// The lengths find_command accepts. A command whose name is shorter than 10 or longer than 30
// could stand in the table and still not be found, so widen these before adding one.
constexpr std::size_t kMinLen = 10, kMaxLen = 30;

// Entries grouped by name length, so a name is compared only with names of
// its own length.
struct LengthIndex {
  // Pointers into the static table, which does not move, so they stay valid for the life of the
  // program.
  std::array<const CommandRow*, kCommandCount> by_len{};
  // Names of length len occupy by_len from start[len] up to, but not including, start[len + 1].
  // The extra slot gives length 30 an end at start[31]. Eight bits suffice while the row count
  // stays below 256.
  std::array<std::uint8_t, kMaxLen + 2> start{};
  LengthIndex() {
    std::size_t n = 0;
    for (std::size_t len = 0; len <= kMaxLen; ++len) {
      start[len] = static_cast<std::uint8_t>(n);
      for (const auto& row : command_table())
        if (row.name.size() == len) by_len[n++] = &row;
    }
    start[kMaxLen + 1] = static_cast<std::uint8_t>(n);
  }
};

const LengthIndex& length_index() {
  static const LengthIndex index;
  return index;
}

}  // namespace

const CommandRow* find_command(std::string_view name) {
  // Besides skipping hopeless names, this keeps both reads of start below inside the array,
  // whatever length a page sends.
  if (name.size() < kMinLen || name.size() > kMaxLen) return nullptr;
  const auto& idx = length_index();
  for (std::size_t i = idx.start[name.size()]; i < idx.start[name.size() + 1]; ++i) {
    const CommandRow* row = idx.by_len[i];
    // Both names have the same length here, so comparing that many bytes is an exact match.
    if (std::memcmp(row->name.data(), name.data(), name.size()) == 0) return row;
  }
  return nullptr;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& row : command_table()) out.push_back(row.name);
  return out;
}

// Turns an exception from the body into a failed answer and a log record. Nothing may escape: in
// the in-order queue a throw would leave draining set, and later calls would wait without a task
// to run them.
void run_command(App& app, const CommandRow& row, const Invocation& inv) {
  CommandCall call{app, row.name, inv.args, inv.window};
  Reply reply;
  try {
    reply = row.run(call);
  } catch (const std::exception& e) {
    log_panic(fmt::format("command {}: {}", row.name, e.what()));
    reply = Answer(fail(fmt::format("command {} failed: {}", row.name, e.what())));
  } catch (...) {
    log_panic(fmt::format("command {}: unknown exception", row.name));
    reply = Answer(fail(fmt::format("command {} failed: unknown exception", row.name)));
  }
  // Without a responder the body has still run; only its result is dropped.
  if (!inv.responder) return;
  if (reply) {
    inv.responder->resolve(std::move(*reply));
  } else {
    inv.responder->no_answer();
  }
}

namespace {

// The calls that run one at a time in the order delivered, and whether a
// task of the blocking pool is working through them.
struct InOrderCalls {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  // Guarded by mutex, like the queue. True from the push that starts a task until that task finds
  // the queue empty.
  bool draining = false;
};

void run_in_order(App& app, std::function<void()> call) {
  auto calls = app.state_or_create<InOrderCalls>();
  {
    std::lock_guard lock(calls->mutex);
    calls->queue.push_back(std::move(call));
    // A task is already at work and will reach this call. If three calls arrive quickly, the first
    // starts the task and the other two only queue up.
    if (calls->draining) return;
    calls->draining = true;
  }
  app.scheduler().spawn_blocking([calls] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(calls->mutex);
        // The empty test and the clearing of draining share one lock. A call pushed earlier is
        // seen here, and one pushed later finds draining false and starts a new task.
        if (calls->queue.empty()) {
          calls->draining = false;
          return;
        }
        next = std::move(calls->queue.front());
        calls->queue.pop_front();
      }
      // Run with the mutex released, so other threads can queue calls while this one works.
      next();
    }
  });
}

}  // namespace

bool dispatch_command(App& app, Invocation invocation) {
  const CommandRow* row = find_command(invocation.command);
  if (!row) return false;
  note_command(app);
  switch (row->run_on) {
    case RunOn::Inline:
      run_command(app, *row, invocation);
      break;
    case RunOn::Worker:
      // The row pointer leads into the static table and may outlive this call, but app is captured
      // by reference and must outlive the task.
      app.scheduler().spawn_task([&app, row, inv = std::move(invocation)] { run_command(app, *row, inv); });
      break;
    case RunOn::Blocking:
      app.scheduler().spawn_blocking([&app, row, inv = std::move(invocation)] { run_command(app, *row, inv); });
      break;
    case RunOn::InOrder:
      run_in_order(app, [&app, row, inv = std::move(invocation)] { run_command(app, *row, inv); });
      break;
  }
  return true;
}

void invoke_command(App& app, Invocation invocation) {
  // Copied first, because the invocation is moved away before it is known whether the name exists.
  auto responder = invocation.responder;
  std::string name = invocation.command;
  if (!dispatch_command(app, std::move(invocation)) && responder)
    responder->resolve(fail(command_not_found_text(name)));
}

}  // namespace qarn
