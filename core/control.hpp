// Engine control: start, stop, pause, resume, clock-sync requests, the settings setters behind
// the page's commands, the start-up resume and the shut-down.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/engine.hpp"
#include "core/result.hpp"

namespace pelmar {

Status start_engine(const std::shared_ptr<Engine>& engine);
// Must not be called while holding data_mu or poll_mu (it joins the poll thread).
void stop_engine(Engine& engine);
void pause_modem(Engine& engine);
void resume_modem(Engine& engine);
Status queue_clock_sync(Engine& engine, bool keepTimes);
void store_max_devices(Engine& engine, uint32_t n);
void set_always_on_top_setting(Engine& engine, bool on);
void set_theme_setting(Engine& engine, const std::string& theme);
// Body of the one-shot start-up thread.
void resume_if_running(std::shared_ptr<Engine> engine);
// At exit or before an installation: stops communication when it runs, sets the closing flag,
// saves the device and record stores (errors logged at ERROR).
void shutdown_engine(Engine& engine);

}  // namespace pelmar
