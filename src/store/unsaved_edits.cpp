/*
 * Tracks which pages hold unsaved edits, and lets a caller ask them to save and wait for their
 * answers. Pages report through note_unsaved_edits and unsaved_edits_saved; save_unsaved_edits
 * sends a numbered round to the holders, then sleeps on the condition variable that both reports
 * notify. One mutex guards the shared map and round counter, and it is released while the events
 * are sent.
 */
#include "store/unsaved_edits.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "platform/window.hpp"
#include "store/app_state.hpp"
#include "util/ordered_json.hpp"

namespace qarn {

namespace {

struct PageEdits {
  bool unsaved = false;
  // The last round whose request this page answered.
  std::uint64_t saved_round = 0;
};

struct UnsavedEdits {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t round = 0;
  std::map<std::string, PageEdits, std::less<>> pages;
};

// The caller must hold edits.mutex. Map nodes stay put, so later insertions leave the reference
// valid.
PageEdits& page_of(UnsavedEdits& edits, std::string_view label) {
  auto it = edits.pages.find(label);
  if (it == edits.pages.end()) it = edits.pages.emplace(std::string(label), PageEdits{}).first;
  return it->second;
}

}  // namespace

void note_unsaved_edits(App& app, std::string_view label, bool unsaved) {
  auto edits = store_detail::state_of<UnsavedEdits>(app);
  {
    std::lock_guard lock(edits->mutex);
    page_of(*edits, label).unsaved = unsaved;
  }
  edits->changed.notify_all();
}

void unsaved_edits_saved(App& app, std::string_view label, std::uint64_t round) {
  auto edits = store_detail::state_of<UnsavedEdits>(app);
  {
    std::lock_guard lock(edits->mutex);
    auto& page = page_of(*edits, label);
    // A late answer never lowers the mark: with 5 noted, an answer to round 4 leaves 5.
    page.saved_round = std::max(page.saved_round, round);
  }
  edits->changed.notify_all();
}

bool any_unsaved_edits(App& app) {
  auto edits = app.state<UnsavedEdits>();
  if (!edits) return false;
  std::lock_guard lock(edits->mutex);
  for (const auto& [label, page] : edits->pages)
    if (page.unsaved) return true;
  return false;
}

bool save_unsaved_edits(App& app, std::chrono::milliseconds bound, std::string_view except_label) {
  auto* host = app.platform().windows;
  // The wait below would hold up the main thread, so a call from there is refused.
  if (!host || host->on_main_thread()) return false;
  auto edits = store_detail::state_of<UnsavedEdits>(app);
  std::uint64_t round = 0;
  std::vector<std::string> holding;
  {
    std::lock_guard lock(edits->mutex);
    for (const auto& [label, page] : edits->pages)
      if (page.unsaved && label != except_label) holding.push_back(label);
    if (holding.empty()) return true;
    // Rounds start at 1, so a new page's saved_round of 0 never passes for an answer.
    round = ++edits->round;
  }
  // A window that went meanwhile holds nothing any more.
  std::vector<std::string> asked;
  const std::string payload = to_json_text(Json{{"round", round}});
  for (auto& label : holding)
    if (host->get_window(label) && host->deliver_event_to(label, kSaveEditsEvent, payload)) asked.push_back(label);
  std::unique_lock lock(edits->mutex);
  // The condition is tested before sleeping, so an answer that came during delivery isn't missed.
  // A page passes once it is clean or its saved_round reaches this round; with no page asked, the
  // wait ends at once.
  const bool answered = edits->changed.wait_for(lock, bound, [&] {
    for (const auto& label : asked) {
      const auto& page = page_of(*edits, label);
      if (page.unsaved && page.saved_round < round) return false;
    }
    return true;
  });
  if (!answered) {
    std::string late;
    for (const auto& label : asked)
      if (const auto& page = page_of(*edits, label); page.unsaved && page.saved_round < round)
        late += (late.empty() ? "" : ", ") + label;
    log_record(LogLevel::Warn, "qarn::store",
               fmt::format("the edits of {} were not saved within {} ms", late, bound.count()));
  }
  return answered;
}

}  // namespace qarn
