// Engine control: start, stop, pause, resume, clock-sync requests, the settings setters behind
// the page's commands, the start-up resume and the shut-down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/base/result.hpp"
#include "core/engine/engine.hpp"

namespace pelmar {

class Link;

// What a start answers once shutdown_engine has begun.
inline constexpr const char* kClosingText = "The app is closing: communication was not started";
// What a modem exchange answers once shutdown_engine has begun.
inline constexpr const char* kExchangeClosingText = "the app is closing";

Status start_engine(const std::shared_ptr<Engine>& engine);
// Must not be called while holding data_mu or poll_mu (it joins the poll thread).
void stop_engine(Engine& engine);
// The operator's stop: stops communication and forgets that it was running (wasRunning false),
// both under one hold of control_mu, so that a start-up resume comes wholly before the stop (and
// is stopped by it) or after it (and finds wasRunning false). Every other stop keeps wasRunning.
// The same rule as stop_engine: not while holding data_mu or poll_mu.
void stop_by_operator(Engine& engine);
void pause_modem(Engine& engine);
void resume_modem(Engine& engine);
Status queue_clock_sync(Engine& engine, bool keepTimes);
void store_max_devices(Engine& engine, uint32_t n);
void set_always_on_top_setting(Engine& engine, bool on);
void set_theme_setting(Engine& engine, const std::string& theme);
// Body of the one-shot start-up thread.
void resume_if_running(std::shared_ptr<Engine> engine);
// Every exit path and the update installation call this: stops communication when it runs,
// sets the closing flag, saves the device and record stores (errors logged at ERROR), then waits
// for an upload pass in flight to end (bounded by the upload time-out) and saves again, so that
// records the service accepted meanwhile are stored as synced.
void shutdown_engine(Engine& engine);

// The link a modem exchange runs on: the running session's current link, or a link opened for
// this exchange and held in the exchange slot (`own`).
struct ExchangeLink {
  std::shared_ptr<Link> link;
  bool own = false;
};
// Under control_mu, so that no start opens the polling port meanwhile: the running session's link,
// or, when communication is stopped, a new link on the selected port put into the exchange slot.
// Sends a change notice on success. Errors: "the app is closing" once teardown has begun (no
// port is opened then), "Choose the modem's serial port first", "the modem is already busy", or
// the open failure's text.
Result<ExchangeLink> begin_modem_exchange(const std::shared_ptr<Engine>& engine);
// For an own link: closes it, empties the exchange slot and sends a change notice. Takes no
// control_mu (a start waiting for the slot holds it). Does nothing for the session's link.
void end_modem_exchange(Engine& engine, ExchangeLink& exchange);
// Closes the link of a stopped engine's exchange in progress, if any: the exchange ends at once
// ("the port is closed") and gives the port back; the exchange itself empties the slot. Used
// at teardown, which holds control_mu.
void close_modem_exchange(Engine& engine);

}  // namespace pelmar
