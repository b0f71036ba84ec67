// The desktop program as a whole, in simulation: start-up of pelmar-app until its window is on
// the screen and until its page's first snapshot is answered, beside pelmar-cli --ui until its
// first snapshot is answered; and the CPU (target under 1% of one core) and memory (summed PSS)
// of pelmar-app with its WebKit helpers over 30 s with the window open, communication stopped
// and running. They need the private X display with a window manager of
//   tests/shell/headless.sh build/bench/pelmar_bench --benchmark_filter='Desktop|Cli'
// and are skipped elsewhere.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kApp = std::string(PELMAR_BENCH_BINARY_DIR) + "/app/pelmar-app";
const std::string kProbe = std::string(PELMAR_BENCH_BINARY_DIR) + "/bench/pelmar-app-probe";
const std::string kCli = std::string(PELMAR_BENCH_BINARY_DIR) + "/cli/pelmar-cli";

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when asked for
};

Child spawn(const std::vector<std::string>& argv, const std::string& data_home, bool capture) {
  std::vector<std::string> env = {"PELMAR_SIMULATE=1", "XDG_DATA_HOME=" + data_home};
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("PELMAR_SIMULATE=", 0) != 0 && v.rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(v);
  }
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[2] = {-1, -1};
  if (capture && pipe(fds) == 0) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  if (posix_spawnp(&c.pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (fds[1] >= 0) close(fds[1]);
  c.out = fds[0];
  return c;
}

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      pid_t c;
      while (in >> c) out.push_back(c);
    }
  }
  return out;
}

// Whether a process has ended (gone, or a zombie its new parent has not reaped yet).
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close_paren = stat.rfind(')');
  return close_paren == std::string::npos || stat.compare(close_paren + 1, 3, " Z ") == 0;
}

// Ends the program and waits for its helper processes too: WebKit's web and network processes
// outlive it briefly and may still write into its data folder.
void stop(Child& c) {
  if (c.pid > 0) {
    const std::vector<pid_t> tree = process_tree(c.pid);
    kill(c.pid, SIGTERM);
    waitpid(c.pid, nullptr, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (pid_t p : tree) {
      while (!ended(p) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (c.out >= 0) close(c.out);
}

// A benchmark's scratch folder goes whatever is left in it; a folder that cannot be removed is
// left in /tmp rather than ending the run.
void remove_home(const fs::path& p) {
  for (int i = 0; i < 10; ++i) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int run(const std::vector<std::string>& argv) {
  Child c = spawn(argv, "/tmp", false);
  int status = 0;
  if (c.pid > 0) waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path fresh_home(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string("pelmar-bench-") + name + "-" + std::to_string(getpid()));
  remove_home(p);
  fs::create_directories(p);
  return p;
}

// Only on the private display of headless.sh, never on the operator's desktop.
bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") && std::getenv("PELMAR_HEADLESS")) return true;
  state.SkipWithError("needs the private display of tests/shell/headless.sh");
  return false;
}

void BM_DesktopStartupToWindow(benchmark::State& state) {
  if (!have_display(state)) return;
  const fs::path home = fresh_home("app");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Child app = spawn({kApp}, home.string(), false);
    run({"xdotool", "search", "--sync", "--name", "^Pelmar App$"});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    stop(app);
  }
  remove_home(home);
}
BENCHMARK(BM_DesktopStartupToWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// To the page's first answered snapshot: the probe build of pelmar-app writes the wall time of
// that answer (ms since the epoch, from the page) on its standard output.
void BM_DesktopStartupToFirstSnapshot(benchmark::State& state) {
  if (!have_display(state)) return;
  const fs::path home = fresh_home("snapshot");
  for (auto _ : state) {
    const double t0 =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    Child app = spawn({kProbe}, home.string(), true);
    std::string line;
    char ch;
    while (app.out >= 0 && read(app.out, &ch, 1) == 1 && ch != '\n') line += ch;
    char* end = nullptr;
    const double at = std::strtod(line.c_str(), &end);
    stop(app);
    if (end == line.c_str() || at < t0) {
      state.SkipWithError("no answered snapshot from the page");
      break;
    }
    state.SetIterationTime((at - t0) / 1000.0);
  }
  remove_home(home);
}
BENCHMARK(BM_DesktopStartupToFirstSnapshot)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// pelmar-cli --ui, started, with the address it printed.
struct CliUi {
  Child child;
  int port = 0;
  std::string token;
};

CliUi start_cli(const fs::path& home) {
  CliUi cli;
  cli.child = spawn({kCli, "--ui"}, home.string(), true);
  std::string line;
  char ch;
  while (cli.child.out >= 0 && read(cli.child.out, &ch, 1) == 1 && ch != '\n') line += ch;
  // http://127.0.0.1:PORT/?token=SECRET: the secret goes with every request, in its header.
  const size_t colon = line.rfind(':');
  cli.port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
  const size_t query = line.find("?token=");
  cli.token = query == std::string::npos ? "" : line.substr(query + 7);
  return cli;
}

void BM_CliStartupToFirstSnapshot(benchmark::State& state) {
  const fs::path home = fresh_home("cli");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    CliUi cli = start_cli(home);
    httplib::Client http("127.0.0.1", cli.port);
    auto res = http.Post("/invoke/snapshot", httplib::Headers{{"X-Pelmar-Token", cli.token}}, "{}", "application/json");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!res || res->status != 200) state.SkipWithError("no snapshot from pelmar-cli");
    stop(cli.child);
  }
  remove_home(home);
}
BENCHMARK(BM_CliStartupToFirstSnapshot)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// user + system ticks of the whole tree
long long cpu_ticks(pid_t root) {
  long long total = 0;
  for (pid_t p : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    const size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(s.substr(close + 2));
    std::string f;
    for (int i = 0; i < 11 && fields >> f; ++i) {
    }
    long long ut = 0, st = 0;
    fields >> ut >> st;
    total += ut + st;
  }
  return total;
}

// The sum over the whole tree of the given smaps_rollup fields, in KiB.
long long smaps_kib(pid_t root, std::initializer_list<std::string_view> fields) {
  long long total = 0;
  for (pid_t p : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string key;
    long long v = 0;
    while (in >> key) {
      for (std::string_view f : fields) {
        if (key == f && in >> v) total += v;
      }
    }
  }
  return total;
}

long long pss_kib(pid_t root) { return smaps_kib(root, {"Pss:"}); }

// pelmar-cli's CPU for one read of the page by a stranger, each on a connection of its own; the
// time reported is the process's CPU time per read. Argument 0: a plain read; 1: with a head of
// 4,000 ranges, which the server ignores; 2: with seven such fields.
void BM_CliPageReadCpu(benchmark::State& state) {
  const fs::path home = fresh_home("cli-read");
  CliUi cli = start_cli(home);
  std::string ranges = "bytes=-";
  for (int i = 1; i < 4000; ++i) ranges += ",-";
  httplib::Headers headers;
  for (int i = 0; i < (state.range(0) == 2 ? 7 : static_cast<int>(state.range(0))); ++i) headers.emplace("Range", ranges);
  constexpr int kReads = 100;
  size_t bytes = 0;
  for (auto _ : state) {
    const long long before = cpu_ticks(cli.child.pid);
    for (int i = 0; i < kReads; ++i) {
      httplib::Client http("127.0.0.1", cli.port);
      auto res = http.Get("/", headers);
      if (!res || res->status != 200) {
        state.SkipWithError("no page from pelmar-cli");
        break;
      }
      bytes = res->body.size();
    }
    const double cpu = static_cast<double>(cpu_ticks(cli.child.pid) - before) / sysconf(_SC_CLK_TCK);
    state.SetIterationTime(cpu / kReads);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  stop(cli.child);
  remove_home(home);
}
BENCHMARK(BM_CliPageReadCpu)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// Sends a request whole on a connection of its own and reads until the server closes it.
bool raw_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buf[65536];
  size_t got = 0;
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
  return ok && got > 0;
}

// pelmar-cli's CPU for one stranger's request of the kind each step of a request's reading must
// bound, each on a connection of its own that the server closes after the answer; the time
// reported is the process's CPU time per request. Argument 0: a plain read of the script;
// 1: its request line with 8,000 blanks before the path; 2: a path of 8,000 characters (414);
// 3: 4,000 query parameters.
void BM_CliStrangersRequestCpu(benchmark::State& state) {
  const fs::path home = fresh_home("cli-steps");
  CliUi cli = start_cli(home);
  const std::string rest = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cli.port) + "\r\nConnection: close\r\n\r\n";
  std::string query = "a";
  for (int i = 1; i < 4000; ++i) query += "&a";
  const std::string request = state.range(0) == 1   ? "GET" + std::string(8000, ' ') + "/app.js" + rest
                              : state.range(0) == 2 ? "GET /" + std::string(8000, 'a') + rest
                              : state.range(0) == 3 ? "GET /app.js?" + query + rest
                                                    : "GET /app.js" + rest;
  constexpr int kRequests = 100;
  for (auto _ : state) {
    const long long before = cpu_ticks(cli.child.pid);
    for (int i = 0; i < kRequests; ++i) {
      if (!raw_request(cli.port, request)) {
        state.SkipWithError("no answer from pelmar-cli");
        break;
      }
    }
    const double cpu = static_cast<double>(cpu_ticks(cli.child.pid) - before) / sysconf(_SC_CLK_TCK);
    state.SetIterationTime(cpu / kRequests);
  }
  stop(cli.child);
  remove_home(home);
}
BENCHMARK(BM_CliStrangersRequestCpu)->DenseRange(0, 3)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// The page's command as the operator waits for it: argument 0, each on a new connection; 1, all
// on the one connection the page keeps, as a browser sends them (without Nagle's delay).
void BM_CliCommandRoundTrip(benchmark::State& state) {
  const fs::path home = fresh_home("cli-command");
  CliUi cli = start_cli(home);
  const httplib::Headers secret{{"X-Pelmar-Token", cli.token}};
  httplib::Client kept("127.0.0.1", cli.port);
  kept.set_keep_alive(true);
  kept.set_tcp_nodelay(true);
  for (auto _ : state) {
    std::optional<httplib::Client> fresh;
    if (state.range(0) == 0) fresh.emplace("127.0.0.1", cli.port);
    httplib::Client& http = fresh ? *fresh : kept;
    auto res = http.Post("/invoke/app_info", secret, "{}", "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("no answer from pelmar-cli");
      break;
    }
  }
  stop(cli.child);
  remove_home(home);
}
BENCHMARK(BM_CliCommandRoundTrip)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Argument 0: communication stopped; 1: running on the simulated modem (resumed at start).
void BM_DesktopIdleCpuAndMemory(benchmark::State& state) {
  if (!have_display(state)) return;
  const fs::path home = fresh_home("idle");
  if (state.range(0) == 1) {
    fs::create_directories(home / "app.tarvik.pelmar" / "simulated");
    std::ofstream(home / "app.tarvik.pelmar" / "simulated" / "pelmar_config.json")
        << R"({"selectedPortPath":"sim","wasRunning":true})";
  }
  for (auto _ : state) {
    Child app = spawn({kApp}, home.string(), false);
    run({"xdotool", "search", "--sync", "--name", "^Pelmar App$"});
    std::this_thread::sleep_for(std::chrono::seconds(5));  // past the start-up work
    const long long a = cpu_ticks(app.pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const long long b = cpu_ticks(app.pid);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["cpu_pct_of_core"] = 100.0 * static_cast<double>(b - a) / sysconf(_SC_CLK_TCK) / secs;
    state.counters["pss_mib"] = static_cast<double>(pss_kib(app.pid)) / 1024.0;
    state.counters["processes"] = static_cast<double>(process_tree(app.pid).size());
    stop(app);
  }
  remove_home(home);
}
BENCHMARK(BM_DesktopIdleCpuAndMemory)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The private memory (clean + dirty pages of no other process) of the whole tree, in KiB.
long long private_kib(pid_t root) { return smaps_kib(root, {"Private_Clean:", "Private_Dirty:"}); }

double env_seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return end != v && d > 0 ? d : fallback;
}

// Run time in ns of every thread of the tree, by process and thread id: finer than the clock
// ticks of /proc/PID/stat, which an almost idle window barely reaches in half a minute.
std::map<std::pair<pid_t, long>, long long> thread_ns(pid_t root) {
  std::map<std::pair<pid_t, long>, long long> out;
  for (pid_t p : process_tree(root)) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream in(task.path() / "schedstat");
      long long ns = 0;
      if (in >> ns) out[{p, std::atol(task.path().filename().c_str())}] = ns;
    }
  }
  return out;
}

// Run time between two samples; a thread born in between counts whole, one that ended is lost.
double cpu_seconds_between(const std::map<std::pair<pid_t, long>, long long>& a,
                           const std::map<std::pair<pid_t, long>, long long>& b) {
  long long ns = 0;
  for (const auto& [id, v] : b) {
    const auto it = a.find(id);
    ns += v - (it == a.end() ? 0 : std::min(v, it->second));
  }
  return static_cast<double>(ns) / 1e9;
}

// Share of one core that the tree of `pid` used over `secs`, in percent.
double cpu_percent(pid_t pid, double secs) {
  const auto a = thread_ns(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const auto b = thread_ns(pid);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  return 100.0 * cpu_seconds_between(a, b) / took;
}

// The slope of a least-squares line through (t, y).
double slope(const std::vector<std::pair<double, double>>& points) {
  if (points.size() < 2) return 0;
  double st = 0, sy = 0;
  for (const auto& [t, y] : points) st += t, sy += y;
  const double mt = st / points.size(), my = sy / points.size();
  double num = 0, den = 0;
  for (const auto& [t, y] : points) num += (t - mt) * (y - my), den += (t - mt) * (t - mt);
  return den > 0 ? num / den : 0;
}

// As many times as the page's list of recent times shows (its MAX_TIME_ROWS), taken by a timer
// that is no longer heard, one every 7 s up to a minute before `now_ms`, none of them sent, as
// pelmar_records.json holds them.
constexpr int kRecentTimesShown = 100;
std::string earlier_times(long long now_ms, int count) {
  std::ostringstream out;
  out << '[';
  for (int n = 1; n <= count; ++n) {
    const long long us = (now_ms - 60'000 - (count - n) * 7'000LL) * 1000;
    out << (n > 1 ? "," : "") << R"({"deviceNum":90,"recordNum":)" << n << R"(,"chnlNum":"1","enteredBib":")"
        << n << R"(","microseconds":)" << us << R"(,"acquired":)" << us << R"(,"recordType":"0","status":"local"})";
  }
  out << ']';
  return out.str();
}

// The window's cost over a working day, each figure beside the floor of an empty WebKitGTK
// window of the same size measured in the same run: the whole tree's CPU with communication
// stopped and running in simulation (one record every 7 s, after the hundred times of a day
// already under way), the clock of a sync done today showing, and its private memory growth
// while running. About 3.5 minutes by default; longer
// with PELMAR_BENCH_CPU_SECONDS (each CPU figure, 30), PELMAR_BENCH_RUN_SECONDS (the running
// phase, 120), PELMAR_BENCH_SETTLE_SECONDS (start-up left out, 10) and
// PELMAR_BENCH_WARMUP_SECONDS (left out before the running phase, the settle time by default;
// 900 leaves out the first 15 minutes, when caches still fill and the memory figure says little
// about a day). PELMAR_BENCH_APP_DIR measures the pelmar-app of another build folder.
//   tests/shell/headless.sh build/bench/pelmar_bench --benchmark_filter=DesktopWindowDayCost
void BM_DesktopWindowDayCost(benchmark::State& state) {
  if (!have_display(state)) return;
  const double cpu_s = env_seconds("PELMAR_BENCH_CPU_SECONDS", 30);
  const double run_s = env_seconds("PELMAR_BENCH_RUN_SECONDS", 120);
  const double settle_s = env_seconds("PELMAR_BENCH_SETTLE_SECONDS", 10);
  const double warmup_s = env_seconds("PELMAR_BENCH_WARMUP_SECONDS", settle_s);
  const char* dir = std::getenv("PELMAR_BENCH_APP_DIR");
  const std::string app = dir && *dir ? std::string(dir) + "/app/pelmar-app" : kApp;
  const std::string blank = std::string(PELMAR_BENCH_BINARY_DIR) + "/bench/pelmar-blank-window";
  const auto settle = [&] { std::this_thread::sleep_for(std::chrono::duration<double>(settle_s)); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const fs::path home = fresh_home("day");

    // A window's whole tree once it is on the screen and has settled.
    const auto settled_cpu = [&](const std::string& program, const fs::path& at, const char* title) {
      fs::create_directories(at);
      Child child = spawn({program}, at.string(), false);
      run({"xdotool", "search", "--sync", "--name", title});
      settle();
      const double cpu = cpu_percent(child.pid, cpu_s);
      stop(child);
      return cpu;
    };
    const double floor_cpu = settled_cpu(blank, home, "^Pelmar blank window$");
    const double stopped_cpu = settled_cpu(app, home / "stopped", "^Pelmar App$");

    const fs::path running_home = home / "running";
    fs::create_directories(running_home / "app.tarvik.pelmar" / "simulated");
    const long long now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::ofstream(running_home / "app.tarvik.pelmar" / "simulated" / "pelmar_config.json")
        << R"({"selectedPortPath":"sim","wasRunning":true,"lastClockSync":)" << now_ms << "}";
    // The day is already under way: the list of recent times is full from the start, so a run of
    // a few minutes measures the window as it stays, not the list filling up.
    std::ofstream(running_home / "app.tarvik.pelmar" / "simulated" / "pelmar_records.json")
        << earlier_times(now_ms, kRecentTimesShown);
    Child running = spawn({app}, running_home.string(), false);
    run({"xdotool", "search", "--sync", "--name", "^Pelmar App$"});
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup_s));
    std::vector<std::pair<double, double>> memory;  // (hours, MiB)
    const auto a = thread_ns(running.pid);
    const auto r0 = Clock::now();
    for (;;) {
      const double t = std::chrono::duration<double>(Clock::now() - r0).count();
      memory.emplace_back(t / 3600.0, static_cast<double>(private_kib(running.pid)) / 1024.0);
      if (t >= run_s) break;
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(5.0, run_s - t)));
    }
    const auto b = thread_ns(running.pid);
    const double took = std::chrono::duration<double>(Clock::now() - r0).count();
    const double running_cpu = 100.0 * cpu_seconds_between(a, b) / took;
    stop(running);
    remove_home(home);

    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.counters["floor_cpu_pct"] = floor_cpu;
    state.counters["stopped_cpu_pct"] = stopped_cpu;
    state.counters["running_cpu_pct"] = running_cpu;
    state.counters["stopped_x_floor"] = floor_cpu > 0 ? stopped_cpu / floor_cpu : 0;
    state.counters["running_x_floor"] = floor_cpu > 0 ? running_cpu / floor_cpu : 0;
    state.counters["private_mib"] = memory.back().second;
    state.counters["growth_mib_per_h"] = slope(memory);
    // Now and then WebKit's web process takes up some tens of MiB over minutes and gives them
    // back at once; a short run that catches such a swing reads it as growth.
    const auto [low, high] = std::minmax_element(memory.begin(), memory.end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    state.counters["private_mib_swing"] = high->second - low->second;
  }
}
BENCHMARK(BM_DesktopWindowDayCost)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
