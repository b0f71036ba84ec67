// The simulated radio modem with two simulated timers, behind the same port interfaces as a
// real serial port: what is written is taken as modem commands and timer messages, and the
// answers are queued for reading. Used when PELMAR_SIMULATE is 1.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/link/port.hpp"

namespace pelmar {

struct SimRecord {
  std::string channel;
  std::string recordType;
  std::string bib;
  double time = 0;  // seconds of the timer's day; may lie outside 0..86400
};

struct SimDevice {
  uint32_t number = 0;
  bool lowBattery = false;  // every poll is answered with a battery notice first
  double clockOffset = 0;   // the timer's clock reads the local time of day plus this (seconds)
  std::vector<SimRecord> records;  // record number = position, from 1
};

// Shared by the opener, both port halves and the generator thread; every member is guarded by
// `mu`. Built with the two start timers: timer 1 with three records, timer 2 with a low battery.
struct SimState {
  explicit SimState(std::shared_ptr<Clock> clock = system_clock());

  std::mutex mu;
  std::condition_variable readable;  // signalled when answers are queued
  std::vector<SimDevice> devices;
  std::deque<uint8_t> output;  // waiting to be read
  std::string input;           // written and not yet consumed
  uint32_t network = 7;
  bool commandMode = false;
  // The read halves open on this state, and how many of them wait in sim_read for answers.
  int readers = 0;
  int waitingReaders = 0;
  // Local time of day for clock syncs and new records, and the generator's sleep.
  std::shared_ptr<Clock> clock;
};

// Opens the simulated port (the path is ignored): queues a short noise line, which the reader
// drops as the first line after an open, and returns two halves on the shared state. Never fails.
Result<PortHalves, IoError> open_simulator(const std::shared_ptr<SimState>& sim, const std::string& path);
// The simulated PortOpener.
PortOpener simulator_opener(std::shared_ptr<SimState> sim);

// The write side: takes all the bytes and queues the answers.
size_t sim_write(SimState& sim, std::span<const uint8_t> bytes);
// The read side: up to 32 queued bytes, or the time-out error "timed out" after about 50 ms.
Result<size_t, IoError> sim_read(SimState& sim, std::span<uint8_t> buf);

// True when every answer queued so far has been read and handed on: each read half open on the
// state waits in sim_read again (a link's reader hands on what it read before it reads again) and
// nothing is queued. With no read half open it is true whatever is queued: that waits for the
// next open. Lets a test clock wait for the link to catch up with the modem before time moves on.
bool sim_answers_taken(SimState& sim);

// Every 7 s (through the state's clock) adds a record to timer 1 or 2. Runs forever unless a
// number of rounds is given. Never throws.
void sim_generator_loop(std::shared_ptr<SimState> sim, uint64_t rounds = std::numeric_limits<uint64_t>::max());

// A record time as the simulated timer writes it, "hh:mm:ss.ffff" (hours wrap at 24; times
// below zero give 00:00:00.0000).
std::string sim_time_text(double seconds);
// A clock adjustment as a sync confirmation carries it, "[-]h:mm:ss.ffff" (hours not wrapped).
std::string sim_adjustment_text(double delta);

}  // namespace pelmar
