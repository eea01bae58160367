// The exception report, its second form and the time-out report.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "diag/eventlog.h"
#include "diag/fault.h"
#include "diag/location.h"
#include "diag/trace.h"
#include "diag_test_util.h"
#include "platform/win.h"

namespace vtk {
namespace {

using testing::ReadLines;
using testing::RuntimeDirTest;
using testing::TraceReceiver;

// Tests the text and destinations of three diagnostic reports: the exception report built from an
// ExceptionRecord, the second form that logs a fixed line and keeps the record, and the time-out
// report sent to the trace. FormatExceptionReport is checked directly, while Guarded,
// ReportException, ReportExceptionSecondForm and ReportTimeout are run with the event log pointed
// at a file and a TraceReceiver reading trace datagrams. The volatile pointer and operands below
// keep the compiler from folding the null read and the division by zero away, so the faults happen
// when the case bodies run.
int* volatile g_null = nullptr;
volatile int g_one = 1;
volatile int g_zero = 0;

// Sets only the code and the faulting address; every other field keeps its default, so no
// access-violation details are present.
ExceptionRecord Record(uint32_t code, uintptr_t address) {
  ExceptionRecord r;
  r.code = code;
  r.address = address;
  return r;
}

// Each listed code gets its own description; an unlisted code, the C++ exception code and 0 all
// give "(Unknown)". The code is printed as eight uppercase hex digits, and address 0x401a2b is
// padded to 0x00401A2B.
TEST(ExceptionReportFormat, EveryCodeHasItsDescription) {
  const struct {
    uint32_t code;
    const char* description;
  } table[] = {
      {EXCEPTION_IN_PAGE_ERROR, "(In Page Error)"},
      {EXCEPTION_ILLEGAL_INSTRUCTION, "(Illegal Instruction)"},
      {EXCEPTION_NONCONTINUABLE_EXCEPTION, "(Noncontinuable Exception)"},
      {EXCEPTION_INVALID_DISPOSITION, "(Invalid Disposition)"},
      {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "(Array Bounds Exceeded)"},
      {EXCEPTION_FLT_DENORMAL_OPERAND, "(Denormal Floating Point Operand)"},
      {EXCEPTION_FLT_DIVIDE_BY_ZERO, "(Floating Point Divide By Zero)"},
      {EXCEPTION_FLT_INEXACT_RESULT, "(Floating Point Inexact Result)"},
      {EXCEPTION_FLT_INVALID_OPERATION, "(Floating Point Invalid Operation)"},
      {EXCEPTION_FLT_OVERFLOW, "(Floating Point Overflow)"},
      {EXCEPTION_FLT_STACK_CHECK, "(Floating Point Stack Check)"},
      {EXCEPTION_FLT_UNDERFLOW, "(Floating Point Underflow)"},
      {EXCEPTION_INT_DIVIDE_BY_ZERO, "(Integer Divide By Zero)"},
      {EXCEPTION_INT_OVERFLOW, "(Integer Overflow)"},
      {EXCEPTION_PRIV_INSTRUCTION, "(Private Instruction)"},
      {EXCEPTION_STACK_OVERFLOW, "(Stack Overflow)"},
      {EXCEPTION_DATATYPE_MISALIGNMENT, "(Data Type Misalignment)"},
      {EXCEPTION_BREAKPOINT, "(Breakpoint)"},
      {EXCEPTION_SINGLE_STEP, "(Single Step)"},
      {0x0E000000, "(Unknown)"},
      {EXCEPTION_CPP, "(Unknown)"},
      {0, "(Unknown)"},
  };
  for (const auto& row : table) {
    char code[16];
    std::snprintf(code, sizeof code, "%08X", row.code);
    EXPECT_EQ(FormatExceptionReport(Record(row.code, 0x401a2b), "VTKOpenFile"),
              std::string("VTKOpenFile - The instruction located in 0x00401A2B caused exception 0x") +
                  code + " " + row.description);
  }
}

// Word 0 of the information selects the verb (0 gives "reading from", 1 gives "writing to") and
// word 1 is the accessed address, padded to eight digits but widened for larger values. A null
// name drops the "name - " prefix.
TEST(ExceptionReportFormat, AccessViolationNamesTheKindAndTheAddress) {
  ExceptionRecord r = Record(EXCEPTION_ACCESS_VIOLATION, 0x7f3a00401000);
  r.number_parameters = 2;
  r.information[0] = 0;
  r.information[1] = 0;
  EXPECT_EQ(FormatExceptionReport(r, "LogError -- KDULInit"),
            "LogError -- KDULInit - The instruction located in 0x7F3A00401000 caused exception "
            "0xC0000005 (Access Violation) reading from 0x00000000");
  r.information[0] = 1;
  r.information[1] = 0xabcd;
  EXPECT_EQ(FormatExceptionReport(r, nullptr),
            "The instruction located in 0x7F3A00401000 caused exception 0xC0000005 "
            "(Access Violation) writing to 0x0000ABCD");
  r.information[1] = 0x7ffde0a1b2c3;
  EXPECT_TRUE(FormatExceptionReport(r, nullptr).ends_with(" writing to 0x7FFDE0A1B2C3"));
}

// Routes the event log to a file in the test's runtime directory through VTKUSERS_EVENTLOG;
// TearDown removes the variable and the binding resolver so no later test inherits them.
class ReportTest : public RuntimeDirTest {
 protected:
  void SetUp() override {
    RuntimeDirTest::SetUp();
    events_ = dir_->path() + "/events.log";
    ::setenv("VTKUSERS_EVENTLOG", events_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VTKUSERS_EVENTLOG");
    SetClientBindingResolver(nullptr);
    RuntimeDirTest::TearDown();
  }
  std::string events_;
};

// A real fault reported by the common guard: the line on standard output and
// the same line as one error event with one insertion string.
TEST_F(ReportTest, RealFaultsAreReportedToStandardOutputAndTheEventLog) {
  // Real fault addresses vary from run to run, so any address of at least eight hex digits is
  // accepted.
  const std::string head = R"(The instruction located in 0x[0-9A-F]{8,} caused exception 0x)";
  const struct {
    const char* name;
    std::function<int()> body;
    std::string pattern;
  } cases[] = {
      {"LogError -- KDULInit", [] { return *g_null; },
       "LogError -- KDULInit - " + head + R"(C0000005 \(Access Violation\) reading from 0x00000000)"},
      {"VTKWriteFile",
       [] {
         *reinterpret_cast<volatile int*>(0x0000ABCD) = 1;
         return 0;
       },
       "VTKWriteFile - " + head + R"(C0000005 \(Access Violation\) writing to 0x0000ABCD)"},
      {"ListCurrencyThread", [] { return g_one / g_zero; },
       "ListCurrencyThread - " + head + R"(C0000094 \(Integer Divide By Zero\))"},
      {nullptr,
       [] {
         // The raised code is not in the description table, so the report ends in "(Unknown)".
         RaiseException(0x0E000000);
         return 0;
       },
       "^" + head + R"(0E000000 \(Unknown\))"},
  };
  std::vector<std::string> stdout_lines;
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // Guarded returns its fallback -1 instead of the body's value once the body faults.
    const int result = Guarded(c.name, -1, c.body);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed.back(), '\n');
    // Drops the single trailing newline so the regex sees only the report text.
    const std::string line = printed.substr(0, printed.size() - 1);
    // Named patterns get "^" here; the nameless pattern already starts with it, because its line
    // has no name prefix.
    EXPECT_TRUE(std::regex_match(line, std::regex((c.name ? "^" : "") + c.pattern))) << line;
    // Each event-log line is the type word, a tab, then the same text that was printed.
    stdout_lines.push_back("ERROR\t" + line);
  }
  EXPECT_EQ(ReadLines(events_), stdout_lines);
}

// A null record returns 1 and writes nothing to standard output or the event log.
TEST_F(ReportTest, ReportExceptionWithoutARecordReportsNothing) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ReportException(nullptr, "VTKOpenFile"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(ReadLines(events_).empty());
}

// An event line has three tab-separated fields: the type, an insertion naming the last error
// (empty when it is 0, "VTKUsersService error: 6" when it is 6), and the message. The record
// passed in stays readable through ProcessExceptionRecord.
TEST_F(ReportTest, SecondFormLogsItsLineInTheGivenTypeAndKeepsTheRecord) {
  TraceReceiver viewer;
  ExceptionRecord r = Record(EXCEPTION_ACCESS_VIOLATION, 0x401000);
  r.information[1] = 0x10;
  SetLastError(0);
  ReportExceptionSecondForm(r, "GetAppSetting", EVENTLOG_SUCCESS);
  EXPECT_EQ(ProcessExceptionRecord().code, EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(ProcessExceptionRecord().information[1], 0x10u);
  SetLastError(6);
  ReportExceptionSecondForm(Record(0xC0000026, 0x7f0000123456), "InternalVTKRpcListenThread",
                            EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(ReadLines(events_),
            (std::vector<std::string>{
                "SUCCESS\t\tException 0xC0000005 at address 0x00401000 in function GetAppSetting",
                "ERROR\tVTKUsersService error: 6\tException 0xC0000026 at address 0x7F0000123456 "
                "in function InternalVTKRpcListenThread"}));
  auto first = viewer.Next();
  ASSERT_TRUE(first);
  // No client binding is given, so the trace line has two blanks before the dash.
  EXPECT_NE(first->find("  - Exception 0xC0000005 at address 0x00401000 in function GetAppSetting"),
            std::string::npos);
}

// Resolves only binding 9, and fills in only the network address.
bool KnownClient(RpcBinding binding, ClientBindingParts* parts) {
  if (binding != 9) return false;
  parts->network_address = "192.168.4.20";
  return true;
}

// The time-out report goes to the trace with the client's address and never to the event log.
TEST_F(ReportTest, TimeoutReportNamesTheWaitAndGoesToTheTraceWithTheClient) {
  SetClientBindingResolver(KnownClient);
  TraceReceiver viewer;
  // The expected text for error 2 is the system's own message, so it is looked up instead of
  // written out.
  const std::string not_found = SystemMessageText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(not_found.empty());
  const struct {
    uint32_t wait_result;
    double location;
    uint32_t last_error;
    const char* data;
    std::string expected;
  } cases[] = {
      {WAIT_TIMEOUT, 0.0, 0x0DEADBEE, nullptr,
       "Timeout in function VTKOpenFile: reason: WAIT_TIMEOUT (258) location: 0.000000 "
       "last error: Unknown (233495534) data: none"},
      {WAIT_FAILED, 4.09, ERROR_FILE_NOT_FOUND, "c:\\x.dat",
       "Timeout in function VTKOpenFile: reason: WAIT_FAILED (-1) location: 4.090000 "
       "last error: " + not_found + " (2) data: c:\\x.dat"},
      {WAIT_ABANDONED, 1.5, 0x0DEADBEE, "",
       "Timeout in function VTKOpenFile: reason: WAIT_ABANDONED (128) location: 1.500000 "
       "last error: Unknown (233495534) data: "},
      {WAIT_OBJECT_0, -2.25, 0x0DEADBEE, "d",
       "Timeout in function VTKOpenFile: reason: WAIT_OBJECT_0 (0) location: -2.250000 "
       "last error: Unknown (233495534) data: d"},
      {7, 0.0, 0x0DEADBEE, "d",
       "Timeout in function VTKOpenFile: reason: Unknown (7) location: 0.000000 "
       "last error: Unknown (233495534) data: d"},
  };
  for (const auto& c : cases) {
    SetLastError(c.last_error);
    ReportTimeout("VTKOpenFile", c.wait_result, c.location, 9, c.data);
    // ReportTimeout leaves the last error at 0, whatever it was before.
    EXPECT_EQ(GetLastError(), 0u);
    auto datagram = viewer.Next();
    ASSERT_TRUE(datagram);
    // Only the tail is compared, because the datagram starts with the time and thread id; the NUL
    // ends every datagram.
    const std::string tail = " CNA:192.168.4.20 - " + c.expected + '\0';
    ASSERT_GE(datagram->size(), tail.size());
    EXPECT_EQ(datagram->substr(datagram->size() - tail.size()), tail);
  }
  EXPECT_TRUE(ReadLines(events_).empty()) << "the trace only";
}

// The mark reads 0 before any SetLocation, and SetLocation stores into g_location_mark; the test
// puts 0 back for later tests in the process.
TEST(LocationMark, StartsAtZero) {
  EXPECT_EQ(GetLocation(), 0.0);
  SetLocation(3.125);
  EXPECT_EQ(g_location_mark.load(), 3.125);
  SetLocation(0.0);
}

}  // namespace
}  // namespace vtk
