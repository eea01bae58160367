/*
 * Tests the event-log writer through a file: each fixture gets a private runtime directory, with
 * VTKUSERS_EVENTLOG naming events.log inside it, and a TraceReceiver stands in for the viewer. The
 * tests cover WriteEventLogEntry, ReportErrorEvent, null texts and two concurrent writers.
 * WriteEventLogEntry must record the caller's last error, leave it unchanged, send a trace
 * datagram and append one line. ReportErrorEvent must append a line without a trace or a new
 * recorded code. Null texts must write nothing, and concurrent writers must produce only whole
 * lines.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "diag/eventlog.h"
#include "diag/trace.h"
#include "diag_test_util.h"
#include "platform/win.h"

namespace vtk {
namespace {

using testing::ReadLines;
using testing::RuntimeDirTest;
using testing::TraceReceiver;

class EventLogTest : public RuntimeDirTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first because it creates dir_; TearDown undoes the steps in reverse
    // order.
    RuntimeDirTest::SetUp();
    file_ = dir_->path() + "/events.log";
    ::setenv("VTKUSERS_EVENTLOG", file_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VTKUSERS_EVENTLOG");
    RuntimeDirTest::TearDown();
  }
  std::string file_;
};

TEST_F(EventLogTest, WriteEventLogEntryRecordsTheCallersErrorAndWritesTraceAndEvent) {
  TraceReceiver viewer;
  struct Case {
    uint16_t type;
    uint32_t last_error;
    const char* message;
    // Only the ERROR cases put the recorded error in the middle field, printed signed so
    // 0xFFFFFFFF appears as -1. The other types leave that field empty even with a nonzero error.
    std::string event_line;
  } cases[] = {
      {EVENTLOG_INFORMATION_TYPE, 7, "Service starting", "INFORMATION\t\tService starting"},
      {EVENTLOG_ERROR_TYPE, 1063, "StartServiceCtrlDispatcher failed.",
       "ERROR\tVTKUsersService error: 1063\tStartServiceCtrlDispatcher failed."},
      {EVENTLOG_ERROR_TYPE, 0xFFFFFFFF, "Wait failed -1",
       "ERROR\tVTKUsersService error: -1\tWait failed -1"},
      {EVENTLOG_SUCCESS, 5, "Exception 0xC0000005 at address 0x00401000 in function X",
       "SUCCESS\t\tException 0xC0000005 at address 0x00401000 in function X"},
      {EVENTLOG_WARNING_TYPE, 0, "line 3 skipped", "WARNING\t\tline 3 skipped"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SetLastError(c.last_error);
    WriteEventLogEntry(c.message, c.type);
    EXPECT_EQ(RecordedErrorCode(), c.last_error) << c.message;
    EXPECT_EQ(GetLastError(), c.last_error) << "left as the caller had it";
    auto datagram = viewer.Next();
    ASSERT_TRUE(datagram) << c.message;
    // Only the end of the datagram is compared: two spaces, a hyphen, a space, the message and a
    // NUL.
    const std::string tail = std::string("  - ") + c.message + '\0';
    ASSERT_GE(datagram->size(), tail.size());
    EXPECT_EQ(datagram->substr(datagram->size() - tail.size()), tail) << "trace without client";
    expected.push_back(c.event_line);
  }
  EXPECT_EQ(ReadLines(file_), expected);
}

TEST_F(EventLogTest, ReportErrorEventWritesOneStringNoTraceAndKeepsTheRecordedCode) {
  TraceReceiver viewer;
  SetLastError(183);
  WriteEventLogEntry("Service started", EVENTLOG_INFORMATION_TYPE);
  ASSERT_TRUE(viewer.Next());
  SetLastError(5);
  ReportErrorEvent("VTKOpenFile - The instruction located in 0x00401000 caused exception");
  // The code 183 recorded by the earlier WriteEventLogEntry survives ReportErrorEvent, even though
  // the last error was 5.
  EXPECT_EQ(RecordedErrorCode(), 183u);
  EXPECT_FALSE(viewer.Next()) << "no trace line";
  EXPECT_EQ(ReadLines(file_),
            (std::vector<std::string>{
                "INFORMATION\t\tService started",
                "ERROR\tVTKOpenFile - The instruction located in 0x00401000 caused exception"}));
}

TEST_F(EventLogTest, AbsentTextsWriteNothing) {
  TraceReceiver viewer;
  SetLastError(99);
  // Read before the null calls so that the check below can show neither call changed it.
  const uint32_t recorded = RecordedErrorCode();
  WriteEventLogEntry(static_cast<const char*>(nullptr), EVENTLOG_ERROR_TYPE);
  ReportErrorEvent(nullptr);
  EXPECT_EQ(RecordedErrorCode(), recorded);
  EXPECT_FALSE(viewer.Next());
  EXPECT_TRUE(ReadLines(file_).empty());
}

TEST(EventFileFormat, SeparatorsAndBreaksInTheStringsAreEscaped) {
  // Tab, CR, LF and backslash inside a string are escaped as \t, \r, \n and \\. A type without a
  // name is written as its number, 16, and an empty string still keeps its field.
  EXPECT_EQ(FormatEventFileLine(EVENTLOG_ERROR_TYPE, {"a\tb", "c\r\nd\\e"}),
            "ERROR\ta\\tb\tc\\r\\nd\\\\e\n");
  EXPECT_EQ(FormatEventFileLine(16, {"audit"}), "16\taudit\n");
  EXPECT_EQ(FormatEventFileLine(EVENTLOG_INFORMATION_TYPE, {"", "x"}), "INFORMATION\t\tx\n");
}

TEST_F(EventLogTest, ConcurrentWritersAppendWholeLines) {
  constexpr int kEach = 50;
  // Two threads each append 50 lines of 3000 bytes; every line read back must equal the whole
  // text, so no write was split or mixed with another.
  const std::string long_text(3000, 'q');
  auto writer = [&] {
    for (int i = 0; i < kEach; ++i) ReportErrorEvent(long_text.c_str());
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  const auto lines = ReadLines(file_);
  ASSERT_EQ(lines.size(), 2u * kEach);
  for (const std::string& line : lines) ASSERT_EQ(line, "ERROR\t" + long_text);
}

}  // namespace
}  // namespace vtk
