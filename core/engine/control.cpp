#include "core/engine/control.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/text.hpp"
#include "core/engine/change_notice.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/engine_link.hpp"
#include "core/engine/poll.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/upload_gate.hpp"
#include "core/link/link.hpp"
#include "core/store/store_writer.hpp"

namespace pelmar {

namespace {

constexpr unsigned kBaud = 9600;
// The part of an upload pass outside its request: locks, the prune, marking records synced.
constexpr std::chrono::seconds kUploadPassSlack{2};

void join_unless_self(std::optional<std::thread>& thread) {
  if (!thread || !thread->joinable()) return;
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();
  } else {
    thread->join();
  }
}

// stop_engine's work; the caller holds control_mu.
void stop_locked(Engine& engine) {
  std::shared_ptr<PollSession> session;
  {
    std::lock_guard lock(engine.session_mu);
    session = std::move(engine.session);
    engine.session.reset();
  }
  if (session) {
    session->stop.store(true);
    std::optional<std::thread> thread;
    {
      std::lock_guard lock(session->thread_mu);
      thread = std::move(session->thread);
      session->thread.reset();
    }
    join_unless_self(thread);
    // The poll thread, the only other user of the session's link slot, has ended: close the
    // link without holding the slot's lock, since closing waits for the reader thread.
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(session->link_mu);
      link = session->link;
    }
    if (link) close_link(*link);
    engine.log().info("Pelmar daemon stopped");
    session.reset();
  }
  {
    std::lock_guard lock(engine.poll_mu);
    engine.poll.running = false;
    engine.poll.startedAt.reset();
    engine.poll.reconnecting = false;
    engine.poll.pendingSync.reset();
  }
  engine.log().success("System stopped");
  notify_changed(engine);
}

// start_engine's work; the caller holds control_mu.
Status start_locked(const std::shared_ptr<Engine>& engine) {
  if (engine->closing.load()) return fail(std::string(kClosingText));
  const Config settings = current_settings(*engine);
  if (!settings.selectedPortPath) return fail("Please select a serial port");
  const std::string path = *settings.selectedPortPath;
  {
    std::lock_guard lock(engine->poll_mu);
    if (engine->poll.running) return {};
  }

  // A modem exchange of the stopped engine holds the port through its own link: wait for it to
  // let go. The exchange takes control_mu only to check and open, never while it runs or closes,
  // so holding control_mu here cannot stop it from finishing.
  for (;;) {
    {
      std::lock_guard lock(engine->exchange_mu);
      if (!engine->exchange) break;
    }
    engine->clock->sleep_for(std::chrono::milliseconds(100));
  }

  auto opened = open_engine_link(engine, path);
  if (!opened.ok()) {
    std::string text = fmt::format("Failed to open port: {}", opened.error().text);
    engine->log().error(text);
    return fail(std::move(text));
  }
  std::shared_ptr<Link> link = std::move(opened.value());
  engine->log().success(fmt::format("Port {} opened at {} baud", path, kBaud));

  const Config again = current_settings(*engine);
  if (!nonempty(again.clubUUID) || !nonempty(again.devicePin)) {
    engine->log().warn("Not connected to a Tarvik club: times will be stored here but not synced.");
  }

  auto session = std::make_shared<PollSession>();
  session->link = link;
  {
    std::lock_guard lock(engine->poll_mu);
    engine->poll.running = true;
    engine->poll.startedAt = engine->clock->now_ms();
    engine->poll.port = path;
    engine->poll.reconnecting = false;
    engine->poll.caughtUp.clear();
    engine->poll.runs.clear();
  }
  {
    std::lock_guard lock(engine->session_mu);
    engine->session = session;
  }

  std::thread thread;
  try {
    thread = std::thread(poll_loop, std::weak_ptr<Engine>(engine), session);
  } catch (const std::system_error& ex) {
    // Undo the start: nobody would poll this port.
    stop_locked(*engine);
    return fail(ex.code().message());
  }
  pthread_setname_np(thread.native_handle(), "poll");
  {
    std::lock_guard lock(session->thread_mu);
    session->thread = std::move(thread);
  }

  change_settings(*engine, [](Config& c) { c.wasRunning = true; });
  engine->log().info("Pelmar daemon started");
  notify_changed(*engine);
  return {};
}

}  // namespace

Status start_engine(const std::shared_ptr<Engine>& engine) {
  // One start or stop at a time: two starts can never leave two poll sessions.
  std::lock_guard control(engine->control_mu);
  return start_locked(engine);
}

void stop_engine(Engine& engine) {
  std::lock_guard control(engine.control_mu);
  stop_locked(engine);
}

void stop_by_operator(Engine& engine) {
  std::lock_guard control(engine.control_mu);
  stop_locked(engine);
  // The one place that forgets that communication was running, under the stop's own hold of
  // control_mu: a resume waiting for the lock finds wasRunning false.
  change_settings(engine, [](Config& c) { c.wasRunning = false; });
}

void pause_modem(Engine& engine) {
  {
    std::lock_guard lock(engine.poll_mu);
    engine.poll.paused = true;
  }
  engine.log().warn("Modem paused: no commands will be sent");
  notify_changed(engine);
}

void resume_modem(Engine& engine) {
  {
    std::lock_guard lock(engine.poll_mu);
    engine.poll.paused = false;
  }
  engine.log().success("Modem resumed");
  notify_changed(engine);
}

Status queue_clock_sync(Engine& engine, bool keepTimes) {
  {
    std::lock_guard lock(engine.poll_mu);
    if (!engine.poll.running) return fail("System not running");
    if (engine.poll.paused) return fail("Resume the modem to sync clocks");
    engine.poll.pendingSync = keepTimes ? ClockSyncRequest::KeepTimes : ClockSyncRequest::ResendTimes;
  }
  engine.log().info(fmt::format("Time sync queued for the next poll window ({})",
                                keepTimes ? "keeping original times" : "re-sending adjusted times"));
  return {};
}

void store_max_devices(Engine& engine, uint32_t n) {
  const uint32_t value = std::clamp<uint32_t>(n, 1, 99);
  change_settings(engine, [value](Config& c) { c.maxDevices = value; });
  notify_changed(engine);
}

void set_always_on_top_setting(Engine& engine, bool on) {
  change_settings(engine, [on](Config& c) { c.alwaysOnTop = on; });
}

void set_theme_setting(Engine& engine, const std::string& theme) {
  change_settings(engine, [&theme](Config& c) { c.theme = theme; });
  notify_changed(engine);
}

void resume_if_running(std::shared_ptr<Engine> engine) {
  try {
    // Under control_mu from the look at the settings to the end of the start: an operator's
    // start, stop or change of port comes wholly before the look (and is what it finds) or after
    // the start. A resume that ran late must not start what the operator has just stopped, nor
    // forget wasRunning over a port the operator has just cleared.
    std::lock_guard control(engine->control_mu);
    const Config settings = current_settings(*engine);
    if (!settings.wasRunning || !settings.selectedPortPath) return;
    {
      std::lock_guard lock(engine->poll_mu);
      if (engine->poll.running) return;  // the operator has started it already
    }
    engine->log().info("Communication was running when the app closed; starting it again");
    Status started = start_locked(engine);
    // A start refused because the app is closing says nothing about the port: keep wasRunning,
    // so that the next launch resumes.
    if (!started.ok() && !engine->closing.load()) {
      change_settings(*engine, [](Config& c) { c.wasRunning = false; });
    }
  } catch (...) {
    // Nothing may leave a thread body.
  }
}

void shutdown_engine(Engine& engine) {
  {
    // Under control_mu, so that a start either finishes before (and is stopped here) or comes
    // after and finds the engine closing.
    std::lock_guard control(engine.control_mu);
    bool running = false;
    {
      std::lock_guard lock(engine.poll_mu);
      running = engine.poll.running;
    }
    if (running) stop_locked(engine);
    engine.closing.store(true);
    close_modem_exchange(engine);
  }
  auto save = [&engine] {
    std::lock_guard lock(engine.data_mu);
    for (std::string& text : save_devices_and_records(engine.data)) engine.log().error(std::move(text));
  };
  // Saved at once, so a kill during the wait below loses nothing.
  save();
  // No new upload pass begins now. One in flight may still learn that the service accepted its
  // records: they are saved as synced after it has ended (at most its request's time-out and a
  // little more), or they would be sent again at the next start. The second save comes whatever
  // the wait found: a pass can end after the save above and before the wait looks, and what it
  // marked synced is on disk only through this one. With nothing changed it writes nothing.
  const auto bound = engine.http.timeout + kUploadPassSlack;
  wait_for_upload_pass(engine, std::chrono::duration_cast<std::chrono::milliseconds>(bound));
  save();
}

Result<ExchangeLink> begin_modem_exchange(const std::shared_ptr<Engine>& engine) {
  std::unique_lock control(engine->control_mu);
  // After the final save nothing may open the port or change the settings again.
  if (engine->closing.load()) return fail(kExchangeClosingText);
  std::shared_ptr<PollSession> session;
  {
    std::lock_guard lock(engine->session_mu);
    session = engine->session;
  }
  if (session) {
    ExchangeLink running;
    {
      std::lock_guard lock(session->link_mu);
      running.link = session->link;
    }
    control.unlock();
    notify_changed(*engine);
    return running;
  }
  const Config settings = current_settings(*engine);
  if (!settings.selectedPortPath) return fail("Choose the modem's serial port first");
  ExchangeLink own;
  own.own = true;
  {
    std::lock_guard lock(engine->exchange_mu);
    if (engine->exchange) return fail("the modem is already busy");
    auto opened = open_engine_link(engine, *settings.selectedPortPath);
    if (!opened.ok()) return fail(std::move(opened.error().text));
    own.link = std::move(opened.value());
    engine->exchange = own.link;
  }
  control.unlock();
  notify_changed(*engine);
  return own;
}

void end_modem_exchange(Engine& engine, ExchangeLink& exchange) {
  if (!exchange.own || !exchange.link) return;
  close_link(*exchange.link);
  {
    std::lock_guard lock(engine.exchange_mu);
    if (engine.exchange == exchange.link) engine.exchange.reset();
  }
  exchange.link.reset();
  exchange.own = false;
  notify_changed(engine);
}

void close_modem_exchange(Engine& engine) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(engine.exchange_mu);
    link = engine.exchange;
  }
  if (link) close_link(*link);
}

}  // namespace pelmar
