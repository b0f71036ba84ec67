// A directory that refuses fsync. Some shared and network file systems answer a directory's
// fsync with EINVAL or ENOTSUP; no local file system here does, so this test program's own
// fsync stands in front of the C library's and fails for directories while a test asks it to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/base/json_text.hpp"
#include "core/engine/device_table.hpp"
#include "core/engine/record_table.hpp"
#include "core/store/store_writer.hpp"
#include "core/support/store_test_util.hpp"

namespace {
std::atomic<int> g_directory_fsync_errno{0};
}  // namespace

extern "C" int fsync(int fd) {
  if (int err = g_directory_fsync_errno.load(); err != 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = err;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace pelmar {
namespace {

using testing::read_file;
using testing::TempDir;

class DirectoryFsyncFails {
 public:
  explicit DirectoryFsyncFails(int err) { g_directory_fsync_errno = err; }
  ~DirectoryFsyncFails() { g_directory_fsync_errno = 0; }
};

TEST(DirectorySync, UnsupportedIsNotAFailedSaveOtherErrorsStillAre) {
  const struct {
    int err;
    bool saved;
  } cases[] = {{EINVAL, true}, {ENOTSUP, true}, {EIO, false}, {ENOSPC, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir dir;
    EngineData data;
    data.dataDir = dir.path();
    upsert_device(data, testing::make_device(1));
    ASSERT_TRUE(store_record(data, testing::make_record(1, 1)));
    std::vector<std::string> texts;
    {
      DirectoryFsyncFails refuse(c.err);
      texts = save_devices_and_records(data);
    }
    // The files were replaced either way; only a real error is reported and retried.
    EXPECT_EQ(read_file(dir / kRecordsFile), records_to_json(data.records));
    if (c.saved) {
      EXPECT_TRUE(texts.empty()) << texts[0];
      EXPECT_FALSE(data.recordsDirty || data.devicesDirty);
      EXPECT_EQ(read_file(dir / kDevicesFile), devices_to_json(data.devices));
    } else {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0], "Error writing pelmar_records.json: " + os_error_text(c.err)) << texts[0];
      EXPECT_TRUE(data.recordsDirty);
      EXPECT_TRUE(data.devicesDirty);
      EXPECT_TRUE(save_devices_and_records(data).empty());
    }
  }
}

}  // namespace
}  // namespace pelmar
