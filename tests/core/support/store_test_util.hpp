// Helpers for the store, load, log and persistence tests: a private temporary directory, file
// reading and writing, and a fixed time zone.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/engine/engine.hpp"
#include "core/support/scoped_tz.hpp"

namespace pelmar::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An engine on `data`. One given no data folder gets a temporary one of its own, removed after
// the engine: the engine saves its stores when it goes, and would otherwise write them into
// whatever folder the test program runs in.
inline std::shared_ptr<Engine> make_engine(EngineData data, std::shared_ptr<Clock> clock,
                                           std::optional<std::filesystem::path> logFile = std::nullopt) {
  auto logger = std::make_unique<Logger>(std::move(logFile), clock);
  if (!data.dataDir.empty()) {
    return std::make_shared<Engine>(std::move(data), std::move(logger), PortOpener{}, HttpAgent{}, clock);
  }
  auto dir = std::make_shared<TempDir>();
  data.dataDir = dir->path();
  return std::shared_ptr<Engine>(new Engine(std::move(data), std::move(logger), PortOpener{}, HttpAgent{}, clock),
                                 [dir](Engine* engine) mutable {
                                   delete engine;
                                   dir.reset();
                                 });
}

inline Device make_device(uint32_t number) {
  Device d;
  d.deviceNum = number;
  return d;
}

inline Record make_record(uint32_t device, uint32_t number, std::string bib = "7") {
  Record r;
  r.deviceNum = device;
  r.recordNum = number;
  r.chnlNum = "1";
  r.enteredBib = std::move(bib);
  r.microseconds = 1'750'000'000'000'000 + int64_t{number} * 1000;
  r.acquired = 1'750'000'000'500'000 + int64_t{number};
  r.recordType = "0";
  return r;
}

}  // namespace pelmar::testing
