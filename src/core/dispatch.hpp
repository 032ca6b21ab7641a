#pragma once
// The command dispatcher: every call of the interface arrives here by name
// and is answered exactly once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/events.hpp"
#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn {

namespace platform {
class Window;
}

// One command answer: a JSON value, or the failure.
using Answer = Result<Json>;

// A failed answer as the page and the harness read it: {"error": text},
// with "kind" (and "subjects") where the failure has one.
Json failure_json(const Failure& failure);

// A call whose arguments came as raw bytes instead of a JSON object.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using InvokeArgs = std::variant<Json, RawBytes>;

// One-shot: takes exactly one answer; a second one is refused.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  // on_no_answer hears of a call that will never be answered (the process
  // restarts inside it); only a harness without a real restart needs it.
  explicit Responder(Sink sink, std::function<void()> on_no_answer = {})
      : sink_(std::move(sink)), on_no_answer_(std::move(on_no_answer)) {}
  bool resolve(Answer answer);
  void no_answer() {
    if (on_no_answer_) on_no_answer_();
  }

 private:
  std::mutex mutex_;
  Sink sink_;
  std::function<void()> on_no_answer_;
};

struct Invocation {
  std::string command;
  InvokeArgs args = Json::object();
  // The window whose page made the call; null when no window hosts it.
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<Responder> responder;
};

// What a command body's adapter sees of its call.
struct CommandCall {
  App& app;
  std::string_view command;
  const InvokeArgs& args;
  const std::shared_ptr<platform::Window>& window;
};

// Argument readers; each answers the value or the argument error text.
Result<std::string> command_arg_string(const CommandCall& call, std::string_view key);
Result<bool> command_arg_bool(const CommandCall& call, std::string_view key);
Result<std::int32_t> command_arg_i32(const CommandCall& call, std::string_view key);
Result<std::uint32_t> command_arg_u32(const CommandCall& call, std::string_view key);
Result<std::uint64_t> command_arg_u64(const CommandCall& call, std::string_view key);
Result<Json> command_arg_json(const CommandCall& call, std::string_view key);
Result<std::optional<std::string>> command_arg_opt_string(const CommandCall& call, std::string_view key);
Result<std::optional<bool>> command_arg_opt_bool(const CommandCall& call, std::string_view key);
using StringPairs = std::vector<std::pair<std::string, std::string>>;
Result<StringPairs> command_arg_string_pairs(const CommandCall& call, std::string_view key);
Result<std::shared_ptr<platform::Window>> command_arg_window(const CommandCall& call);

// The screen rectangle of the capture and flyout commands, read in this
// order: x and y (i32), width and height (u32).
struct RectArg {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
Result<RectArg> command_arg_rect(const CommandCall& call);

// Managed state of one type, or the error for a type never placed.
template <class T>
Result<std::shared_ptr<T>> command_arg_state(const CommandCall& call, std::string_view type_name) {
  auto s = call.app.state<T>();
  if (!s) {
    return fail("state not managed for field `state` on command `" + std::string(call.command) + "`: no " +
                std::string(type_name) + " was placed under management");
  }
  return s;
}

std::string command_not_found_text(std::string_view name);

}  // namespace qarn
