// Installing an update: the program file replaced atomically with its mode kept, a failure
// mid-install leaving the old file byte-identical; the command install_update verifying before
// the engine stops and restarting also after a failed install; and the install at exit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "app/update/check.hpp"
#include "app/update/install.hpp"
#include "core/base/files.hpp"
#include "core/base/json_text.hpp"
#include "core/engine/control.hpp"
#include "app/update/fixture.hpp"

namespace {

// This test program's fsync stands in front of the C library's and, while a test records,
// notes what each call synced: the file's inode, whether it is a folder, and which inode the
// watched path names at that moment.
struct SyncCall {
  ino_t inode = 0;
  bool folder = false;
  ino_t watchedInode = 0;
};
std::mutex g_sync_mu;
bool g_sync_recording = false;
std::string g_sync_watched;
std::vector<SyncCall> g_sync_calls;

}  // namespace

extern "C" int fsync(int fd) {
  {
    std::lock_guard lock(g_sync_mu);
    if (g_sync_recording) {
      struct stat st {};
      struct stat watched {};
      SyncCall call;
      if (::fstat(fd, &st) == 0) {
        call.inode = st.st_ino;
        call.folder = S_ISDIR(st.st_mode);
      }
      if (::stat(g_sync_watched.c_str(), &watched) == 0) call.watchedInode = watched.st_ino;
      g_sync_calls.push_back(call);
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace pelmar::testing {
namespace {

// Records the fsync calls made while it lives, watching `path`.
class SyncRecorder {
 public:
  explicit SyncRecorder(const std::filesystem::path& watched) {
    std::lock_guard lock(g_sync_mu);
    g_sync_recording = true;
    g_sync_watched = watched.string();
    g_sync_calls.clear();
  }
  ~SyncRecorder() {
    std::lock_guard lock(g_sync_mu);
    g_sync_recording = false;
  }
  std::vector<SyncCall> calls() const {
    std::lock_guard lock(g_sync_mu);
    return g_sync_calls;
  }
};

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

UpdateSettings install_settings(const MinisignKey& key, const std::filesystem::path& program) {
  UpdateSettings s;
  s.manifestUrl = "https://127.0.0.1:9/pelmar-app/latest.json";
  s.pubkey = key.pubkey();
  s.currentVersion = "0.1.0";
  s.program = program;
  return s;
}

TEST(UpdateInstall, ReplacesTheProgramAndKeepsItsMode) {
  for (unsigned mode : {0755u, 0711u, 0700u, 0555u}) {
    SCOPED_TRACE(mode);
    ProgramFile program("old", mode);
    // A temporary file left by an interrupted install is stale and goes.
    write_file(program.path.string() + ".tmp", "half a program");
    const std::string next(3 << 20, 'n');
    ASSERT_TRUE(install_package(as_bytes(next), program.path));
    EXPECT_EQ(read_file(program.path), next);
    EXPECT_EQ(mode_of(program.path), mode);
    EXPECT_FALSE(std::filesystem::exists(program.path.string() + ".tmp"));
  }
}

// A power cut right after the install keeps the new program: its bytes reach the disk before
// the rename (an fsync of the new file while the program's name still shows the old one), and
// the rename does too (an fsync of the folder once the name shows the new file).
TEST(UpdateInstall, TheNewFileAndTheRenameAreSyncedInOrder) {
  ProgramFile program("old");
  const ino_t old = inode_of(program.path);
  const std::string next(3 << 20, 'n');
  std::vector<SyncCall> calls;
  {
    SyncRecorder recorder(program.path);
    ASSERT_TRUE(install_package(as_bytes(next), program.path));
    calls = recorder.calls();
  }
  const ino_t installed = inode_of(program.path);
  const ino_t folder = inode_of(program.path.parent_path());
  ASSERT_NE(installed, old);
  const auto file = std::find_if(calls.begin(), calls.end(), [&](const SyncCall& c) { return c.inode == installed; });
  ASSERT_NE(file, calls.end()) << "the new file was never synced";
  EXPECT_FALSE(file->folder);
  EXPECT_EQ(file->watchedInode, old) << "the new file was synced only after the rename";
  const auto dir = std::find_if(file, calls.end(), [&](const SyncCall& c) { return c.folder && c.inode == folder; });
  ASSERT_NE(dir, calls.end()) << "the folder was not synced after the new file";
  EXPECT_EQ(dir->watchedInode, installed) << "the folder was synced before the rename";
}

TEST(UpdateInstall, AFailureLeavesTheOldProgramByteIdentical) {
  const std::string next(3 << 20, 'n');  // three pieces
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& target)> prepare;
    ChunkWriter writer;
    std::string error;  // the start of the error text; {} stands for the target
    bool removed = false;  // the case itself removes the program file
  } cases[] = {
      {"full disk after the first piece", nullptr,
       [calls = std::make_shared<int>(0)](int fd, std::string_view chunk) -> Status {
         if ((*calls)++ == 1) return fail(os_error_text(ENOSPC));
         return write_all(fd, chunk);
       },
       "couldn't write {}.tmp: No space left on device"},
      {"a folder where the temporary file goes",
       [](const std::filesystem::path& t) { std::filesystem::create_directory(t.string() + ".tmp"); }, nullptr,
       "couldn't write {}.tmp: "},
      {"the program file is gone", [](const std::filesystem::path& t) { std::filesystem::remove(t); }, nullptr,
       "couldn't install the update over {}: No such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old = "#!the old program\n" + std::string(1000, 'o');
    ProgramFile program(old, 0751);
    if (c.prepare) c.prepare(program.path);
    auto r = install_package(as_bytes(next), program.path, c.writer);
    ASSERT_FALSE(r);
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, program.path.string());
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
    if (c.removed) {
      // Nothing is put in its place either.
      EXPECT_FALSE(std::filesystem::exists(program.path));
    } else {
      ASSERT_TRUE(std::filesystem::is_regular_file(program.path));
      EXPECT_EQ(read_file(program.path), old);
      EXPECT_EQ(mode_of(program.path), 0751u);
    }
    EXPECT_FALSE(std::filesystem::is_regular_file(program.path.string() + ".tmp"));
  }
  EXPECT_FALSE(install_package(as_bytes(next), {}));
}

TEST(UpdateInstall, TheReleaseSettingsAreUsableAndNameThisProgram) {
  const UpdateSettings s = release_update_settings();
  EXPECT_TRUE(s.manifestUrl.starts_with("https://"));
  EXPECT_TRUE(s.manifestUrl.ends_with("/pelmar-app/latest.json"));
  EXPECT_EQ(s.pubkey.size(), 152u);
  EXPECT_TRUE(read_update_key(s.pubkey));
  EXPECT_EQ(s.currentVersion, "0.1.0");
  EXPECT_TRUE(Updater::make(s));
  // The program's own file with every link resolved: this test program.
  EXPECT_EQ(s.program, std::filesystem::canonical(std::filesystem::path(PELMAR_TEST_BINARY_DIR) / "tests/app_tests"));
}

struct InstallFixture {
  InstallFixture() {
    state()->updater = std::make_shared<const UpdateSettings>(install_settings(key, program.path));
    call_ok(t.app, "set_port", {{"path", "sim"}, {"manual", false}});
    EXPECT_EQ(call_ok(t.app, "start"), nullptr);
    EXPECT_EQ(t.snapshot()["running"], true);
  }
  std::shared_ptr<AppState> state() const { return t.state(); }
  void pend(const std::string& bytes, const std::string& signature, const std::string& version = "0.2.0") {
    std::lock_guard lock(state()->update.mu);
    state()->update.pending = PendingUpdate{version, signature, as_bytes(bytes)};
  }

  SetUpApp t;
  MinisignKey key;
  ProgramFile program{"the old program"};
};

TEST(InstallUpdate, AnUpdateThatDoesNotVerifyLeavesCommunicationRunning) {
  InstallFixture f;
  f.pend(elf_program("new program"), f.key.sign_release(elf_program("another program"), "0.2.0"));
  EXPECT_EQ(call_err(f.t.app, "install_update"), "the update's signature doesn't match the package");
  EXPECT_TRUE(f.t.wait_for_log("Installing Pelmar App 0.2.0"));
  EXPECT_EQ(f.t.snapshot()["running"], true);
  EXPECT_FALSE(f.t.engine().closing.load());
  EXPECT_EQ(f.t.desktop->restarts.load(), 0);
  EXPECT_EQ(read_file(f.program.path), "the old program");
  // The refused update is gone.
  EXPECT_EQ(call_err(f.t.app, "install_update"), "no update is ready");
}

// The checks of the download hold again where the update is installed, before communication
// stops or the program file is touched: on request and at exit.
TEST(InstallUpdate, AnUpdateIsCheckedAgainBeforeAnythingStops) {
  struct Case {
    const char* version;
    const char* signedAs;
    const char* kind;
    const char* error;
  } cases[] = {
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "text", "the update package is not a Linux x86-64 program"},
      {"0.2.0", "pelmar-app linux-x86_64 0.2.0", "arm64", "the update package is not a Linux x86-64 program"},
      {"0.1.0", "pelmar-app linux-x86_64 0.1.0", "program", "the update's version 0.1.0 is not newer than this program's 0.1.0"},
      {"0.2.0", "pelmar-app linux-x86_64 0.3.0", "program", "the update is signed as version 0.3.0, not as 0.2.0"},
      {"0.2.0", "pelmar-app windows-x86_64 0.2.0", "program", "the update is signed for windows-x86_64, not for linux-x86_64"},
      {"0.2.0", "", "program", "the update's signature names no pelmar-app release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " signed as \"" + c.signedAs + "\", " + c.kind);
    InstallFixture f;
    const std::string pkg = package_of_kind(c.kind);
    const std::string sig = f.key.sign(pkg, false, c.signedAs);
    f.pend(pkg, sig, c.version);
    EXPECT_EQ(call_err(f.t.app, "install_update"), c.error);
    EXPECT_EQ(f.t.snapshot()["running"], true);
    EXPECT_FALSE(f.t.engine().closing.load());
    EXPECT_EQ(f.t.desktop->restarts.load(), 0);
    EXPECT_EQ(read_file(f.program.path), "the old program");

    f.pend(pkg, sig, c.version);
    shutdown_engine(f.t.engine());
    EXPECT_FALSE(install_pending_update_at_exit(*f.state()));
    EXPECT_EQ(read_file(f.program.path), "the old program");
  }
}

TEST(InstallUpdate, InstallsAfterTheShutdownAndRestarts) {
  InstallFixture f;
  const std::string next = elf_program("new program");
  f.pend(next, f.key.sign_release(next, "0.2.0"));
  EXPECT_EQ(call_ok(f.t.app, "install_update"), nullptr);
  EXPECT_EQ(read_file(f.program.path), next);
  EXPECT_EQ(mode_of(f.program.path), 0755u);
  EXPECT_EQ(f.t.desktop->restarts.load(), 1);
  EXPECT_TRUE(f.t.engine().closing.load());
  EXPECT_EQ(f.t.snapshot()["running"], false);
  // The restarted program resumes communication.
  EXPECT_TRUE(f.t.config().wasRunning);
  EXPECT_TRUE(f.t.wait_for_log("Installing Pelmar App 0.2.0"));
}

TEST(InstallUpdate, AFailedInstallAfterTheShutdownRestartsTheOldProgram) {
  InstallFixture f;
  std::filesystem::create_directory(f.program.path.string() + ".tmp");
  f.pend(elf_program("new program"), f.key.sign_release(elf_program("new program"), "0.2.0"));
  const std::string error = call_err(f.t.app, "install_update");
  EXPECT_TRUE(error.starts_with("couldn't write " + f.program.path.string() + ".tmp: ")) << error;
  const std::string line = "Couldn't install Pelmar App 0.2.0: " + error;
  EXPECT_TRUE(f.t.wait_for_log(line));
  for (const auto& e : f.t.engine().log().entries()) {
    if (e.message == line) {
      EXPECT_EQ(e.level, LogLevel::Error);
    }
  }
  EXPECT_EQ(f.t.desktop->restarts.load(), 1);
  EXPECT_EQ(read_file(f.program.path), "the old program");
  EXPECT_TRUE(f.t.config().wasRunning);
}

TEST(InstallAtExit, InstallsAStoredUpdateAndDropsFailuresSilently) {
  MinisignKey key;
  struct Case {
    const char* what;
    std::optional<std::pair<std::string, std::string>> pending;  // bytes, what the signature covers
    bool installed;
  } cases[] = {
      {"nothing pending", std::nullopt, false},
      {"a verified update", std::make_pair(std::string("new program"), std::string("new program")), true},
      {"a wrongly signed update", std::make_pair(std::string("new program"), std::string("other")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUpApp t;
    ProgramFile program("the old program");
    auto state = t.state();
    state->updater = std::make_shared<const UpdateSettings>(install_settings(key, program.path));
    if (c.pending) {
      std::lock_guard lock(state->update.mu);
      state->update.pending = PendingUpdate{"0.2.0", key.sign_release(elf_program(c.pending->second), "0.2.0"),
                                            as_bytes(elf_program(c.pending->first))};
    }
    shutdown_engine(*state->engine);
    const size_t lines = t.messages().size();
    EXPECT_EQ(install_pending_update_at_exit(*state), c.installed);
    EXPECT_EQ(read_file(program.path), c.installed ? elf_program("new program") : "the old program");
    EXPECT_EQ(t.messages().size(), lines);
    std::lock_guard lock(state->update.mu);
    EXPECT_FALSE(state->update.pending);
  }
}

}  // namespace
}  // namespace pelmar::testing
