// The status record as text: the seven fields, the notification, the file.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "service/status_record.h"

namespace vtk {
namespace {

// The seven fields come out comma-separated in a fixed order; the first and fifth are never set
// here yet read 16 and 0, so those are the defaults of a fresh ServiceStatus.
TEST(StatusFieldsTest, RoundTripAndRejects) {
  ServiceStatus s;
  s.current_state = SERVICE_STOPPED;
  s.controls_accepted = 5;
  // 4294967295 is the largest uint32_t, so the text form must carry the full unsigned range both
  // ways.
  s.win32_exit_code = 4294967295u;
  s.check_point = 7;
  s.wait_hint = 300000;
  EXPECT_EQ(FormatStatusFields(s), "16,1,5,4294967295,0,7,300000");
  ServiceStatus back;
  ASSERT_TRUE(ParseStatusFields(FormatStatusFields(s), &back));
  EXPECT_EQ(FormatStatusFields(back), FormatStatusFields(s));

  // Rejected in turn: empty text, six fields, eight fields, a non-digit, one past the uint32_t
  // maximum, a minus sign, and a trailing space.
  for (const char* bad : {"", "16,1,5,0,0,7", "16,1,5,0,0,7,0,1", "16,1,5,0,0,7,x",
                          "16,1,5,0,0,7,4294967296", "16,-1,5,0,0,7,0", "16,1,5,0,0,7,0 "}) {
    ServiceStatus untouched;
    // A failed parse must not write partly: the sentinel 99 would show any field stored before the
    // failure.
    untouched.check_point = 99;
    EXPECT_FALSE(ParseStatusFields(bad, &untouched)) << bad;
    EXPECT_EQ(untouched.check_point, 99u) << bad;
  }
}

// Starting adds EXTEND_TIMEOUT_USEC as the wait hint times 1000 (3000 ms gives 3000000), running
// adds READY=1, stopping adds STOPPING=1, and stopped names the exit code only when it is nonzero.
TEST(StatusNotifyTest, MessagePerState) {
  struct Case {
    uint32_t state, checkpoint, hint, exit_code;
    std::string expected;
  } cases[] = {
      {SERVICE_START_PENDING, 1, 3000, 0,
       "EXTEND_TIMEOUT_USEC=3000000\nSTATUS=Starting (checkpoint 1, wait hint 3000 ms)\n"
       "VTK_STATUS=16,2,0,0,0,1,3000\n"},
      {SERVICE_START_PENDING, 3, 300000, 0,
       "EXTEND_TIMEOUT_USEC=300000000\nSTATUS=Starting (checkpoint 3, wait hint 300000 ms)\n"
       "VTK_STATUS=16,2,0,0,0,3,300000\n"},
      {SERVICE_RUNNING, 0, 0, 0, "READY=1\nSTATUS=Running\nVTK_STATUS=16,4,5,0,0,0,0\n"},
      {SERVICE_STOP_PENDING, 4, 0, 0,
       "STOPPING=1\nSTATUS=Stopping (checkpoint 4)\nVTK_STATUS=16,3,5,0,0,4,0\n"},
      {SERVICE_STOPPED, 0, 0, 0, "STATUS=Stopped\nVTK_STATUS=16,1,5,0,0,0,0\n"},
      {SERVICE_STOPPED, 0, 0, 1063,
       "STATUS=Stopped (exit code 1063)\nVTK_STATUS=16,1,5,1063,0,0,0\n"},
  };
  for (const Case& c : cases) {
    ServiceStatus s;
    s.current_state = c.state;
    // The third field in each expected VTK_STATUS line follows this: 0 while starting, 5
    // otherwise.
    s.controls_accepted = c.state == SERVICE_START_PENDING ? 0 : 5;
    s.check_point = c.checkpoint;
    s.wait_hint = c.hint;
    s.win32_exit_code = c.exit_code;
    EXPECT_EQ(StatusNotifyMessage(s), c.expected);
  }
}

TEST(StatusFileTest, ReplacedWholeAndReadBack) {
  char tmpl[] = "/tmp/vtk-status-test-XXXXXX";
  // A fresh directory lets the later entry count see only what the writes left behind.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::string path = (dir / "status").string();

  ServiceStatus s, back;
  long pid = 0;
  // Before any write there is no file, so the read fails.
  EXPECT_FALSE(ReadStatusFile(path, &back, &pid));
  s.current_state = SERVICE_START_PENDING;
  s.check_point = 1;
  s.wait_hint = 3000;
  ASSERT_TRUE(WriteStatusFile(path, s, 42));
  s.current_state = SERVICE_RUNNING;
  s.check_point = 0;
  s.wait_hint = 0;
  // The second write must replace the first whole: the read below has to give the running state,
  // not start pending.
  ASSERT_TRUE(WriteStatusFile(path, s, 42));
  ASSERT_TRUE(ReadStatusFile(path, &back, &pid));
  EXPECT_EQ(FormatStatusFields(back), FormatStatusFields(s));
  EXPECT_EQ(pid, 42);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);

  // A file whose VTK_STATUS line holds two fields must not load.
  std::ofstream(path) << "VTK_STATUS=16,4\nPID=1\n";
  EXPECT_FALSE(ReadStatusFile(path, &back, &pid));
  // The write cannot create a missing parent directory.
  EXPECT_FALSE(WriteStatusFile((dir / "missing" / "status").string(), s, 1));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtk
