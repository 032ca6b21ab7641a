#pragma once
// Sends one command on its way and waits for its one answer.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bridge/command_table.hpp"
#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "platform/scheduler.hpp"

namespace qarn::testing {

// A call that has not answered by then has hung: the test fails with an
// error answer instead of waiting for the test's time-out.
inline constexpr std::chrono::seconds kAnswerDeadline{120};

// start hands the responder to the call it makes. nullopt: the call said
// it will never answer (the process would restart inside it). The wait is
// the application's scheduler's: on a fake one it runs the work the call
// left with it, as the run time's threads would.
template <class Start>
std::optional<Answer> await_answer(App& app, Start&& start) {
  auto answered = std::make_shared<std::promise<std::optional<Answer>>>();
  auto future = answered->get_future();
  start(std::make_shared<Responder>([answered](Answer a) { answered->set_value(std::move(a)); },
                                    [answered] { answered->set_value(std::nullopt); }));
  const bool ready = app.scheduler().wait_for(kAnswerDeadline, [&](std::chrono::milliseconds d) {
    return future.wait_for(d) == std::future_status::ready;
  });
  if (!ready) return Answer(fail("no answer within " + std::to_string(kAnswerDeadline.count()) + " s"));
  return future.get();
}

// One command through the real dispatcher, from the window given (none by
// default); a call that never answers gives the error "no answer".
inline Answer call_command(App& app, std::string cmd, InvokeArgs args = Json::object(),
                           std::shared_ptr<platform::Window> from = nullptr) {
  Invocation inv{std::move(cmd), std::move(args), std::move(from), nullptr};
  auto answer = await_answer(app, [&](std::shared_ptr<Responder> r) {
    inv.responder = std::move(r);
    invoke_command(app, std::move(inv));
  });
  return answer ? std::move(*answer) : Answer(fail("no answer"));
}

}  // namespace qarn::testing
