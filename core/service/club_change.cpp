/*
 * Applies a club choice in one step under the engine's data lock: it settles the fate of stored
 * records, then changes the settings and raises the generation counters. Log lines, the upload
 * state under poll_mu and the change notice follow once that lock is free, so the two locks are
 * never held together here. A cancelled change leaves records, settings and counters untouched.
 */
#include "core/service/club_change.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/settings.hpp"
#include "core/service/clubs.hpp"

namespace pelmar {

Status change_club(Engine& engine, const std::string& uuid, const std::optional<std::string>& name,
                   const std::string& pin, const std::optional<std::string>& times) {
  enum class Mode { Resend, OnlyNew, Cancel };
  // A missing or unknown value falls to Cancel, the choice that alters no records.
  Mode mode = times == "resend" ? Mode::Resend : times == "new" ? Mode::OnlyNew : Mode::Cancel;
  auto id = find_club_id(uuid);
  if (!id) return fail("That doesn't contain a club ID.");
  const std::string display = nonempty(name) ? *name : *id;

  // Log lines are written after the data lock is released.
  std::vector<std::pair<LogLevel, std::string>> lines;
  bool cancelled = false;
  {
    std::lock_guard lock(engine.data_mu);
    EngineData& data = engine.data;
    // A copy, because the old club's ID and name are still needed after change_settings_locked has
    // overwritten them.
    const Config current = clone_settings(data.config);
    const bool configured = nonempty(current.clubUUID) && nonempty(current.devicePin);
    // Stored times are at stake only when a club and a PIN were already set and the ID differs. A
    // first setup, or a new PIN for the same club, leaves each record's status alone.
    const bool changes = configured && *current.clubUUID != *id;
    if (changes && !data.records.empty()) {
      if (mode == Mode::Cancel) {
        cancelled = true;
        lines.emplace_back(LogLevel::Info, "Club change cancelled");
      } else if (mode == Mode::OnlyNew) {
        size_t unsent = 0;
        for (Record& r : data.records) {
          // Records with another status keep it, so unsent counts only those skipped now.
          if (r.status == RecordStatus::Local) {
            r.status = RecordStatus::Skipped;
            ++unsent;
          }
        }
        data.recordsDirty = true;
        std::string tail = unsent > 0 ? fmt::format(" ({} unsent times from the old club won't be sent)", unsent) : "";
        lines.emplace_back(LogLevel::Warn,
                           fmt::format("Changing club: only new times will be sent to {}{}", display, tail));
      } else {
        for (Record& r : data.records) r.status = RecordStatus::Local;
        data.recordsDirty = true;
        lines.emplace_back(LogLevel::Warn, fmt::format("Changing club: {} existing times will be sent to {}",
                                                       data.records.size(), display));
      }
    }
    if (!cancelled) {
      const bool sameClub = current.clubUUID == *id;
      change_settings_locked(data, [&](Config& c) {
        c.clubUUID = *id;
        // A given name wins; without one the same club keeps its old name, and a different club
        // gets none, so the old club's name can't stay on the new ID.
        c.clubName = nonempty(name) ? name : sameClub ? current.clubName : std::nullopt;
        c.devicePin = pin;
      });
      // An upload in flight for the old club is void; one for this same club still counts when
      // it is accepted (see upload_pass).
      if (current.clubUUID != *id) engine.clubGeneration.fetch_add(1);
      // Raised even for the same club, since its PIN or name may have changed.
      engine.clubSettingsGeneration.fetch_add(1);
      lines.emplace_back(LogLevel::Success, fmt::format("Club set: {}", display));
    }
  }
  for (auto& [level, text] : lines) engine.log().log(level, text);
  // Cancelling counts as success for the caller; only the log line tells the difference.
  if (cancelled) return {};
  {
    std::lock_guard lock(engine.poll_mu);
    engine.poll.uploadNextAttempt = 0;
    engine.poll.upload = UploadStatus{};
  }
  notify_changed(engine);
  return {};
}

}  // namespace pelmar
