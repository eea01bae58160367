/*
 * Tests the debug trace writer. Each WriteDebugTrace call sends one NUL-terminated datagram over a
 * Unix datagram socket at DebugMailslotPath, and a TraceReceiver bound there reads it. A line is
 * the local date and time, "tid:" and the thread id, " CNA:" and the client's network address when
 * a resolver installed with SetClientBindingResolver resolves the binding, then " - " and the
 * message. The tests also cover GetClientAddress, writing with no viewer present, unreadable
 * messages, long lines, concurrent writers, and a datagram too large for the socket.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "diag/trace.h"
#include "diag_test_util.h"
#include "platform/runtime_dir.h"
#include "platform/win.h"

namespace vtk {
namespace {

using testing::RuntimeDirTest;
using testing::TraceReceiver;

// Binding 42 resolves, 44 faults inside the resolver, and any other value is unknown to it.
constexpr RpcBinding kKnownClient = 42;
constexpr RpcBinding kFaultingClient = 44;

// Reads through a null pointer for kFaultingClient, so callers show that a fault during the lookup
// is absorbed and treated as a failed lookup. The options part is never filled.
bool TestResolver(RpcBinding binding, ClientBindingParts* parts) {
  if (binding == kFaultingClient) {
    volatile int* p = nullptr;
    return *p != 0;
  }
  if (binding != kKnownClient) return false;
  parts->object_uuid = "00000000-0000-0000-0000-000000000000";
  parts->protseq = "ncacn_ip_tcp";
  parts->network_address = "10.0.0.7";
  parts->endpoint = "34346";
  return true;
}

// Splits a received datagram into the line and checks the NUL at its end.
std::string LineOf(const std::string& datagram) {
  EXPECT_FALSE(datagram.empty());
  EXPECT_EQ(datagram.back(), '\0');
  // A single NUL at the very end shows the message was sent whole and unpadded.
  EXPECT_EQ(datagram.find('\0'), datagram.size() - 1) << "exactly one NUL, the last byte";
  return datagram.substr(0, datagram.size() - 1);
}

class TraceTest : public RuntimeDirTest {
 protected:
  // Removes the resolver so later tests start with none installed.
  void TearDown() override {
    SetClientBindingResolver(nullptr);
    RuntimeDirTest::TearDown();
  }
};

TEST_F(TraceTest, LineWithoutClientHasTheFormatAndTheLocalTime) {
  TraceReceiver viewer;
  // The stamp has only second resolution, so it must fall between these two readings.
  const std::time_t before = std::time(nullptr);
  WriteDebugTrace("Service started");
  const std::time_t after = std::time(nullptr);
  auto datagram = viewer.Next();
  ASSERT_TRUE(datagram);
  const std::string line = LineOf(*datagram);
  std::smatch m;
  const std::regex format(
      R"(^(\d{2})/(\d{2})/(\d{4}) (\d{2}):(\d{2}):(\d{2}) tid:(\d+)  - Service started$)");
  ASSERT_TRUE(std::regex_match(line, m, format)) << line;
  EXPECT_EQ(std::stoul(m[7]), GetCurrentThreadId());
  std::tm t{};
  // The first field is the month, so the date is month/day/year; tm_isdst -1 lets mktime decide
  // daylight saving for this local time.
  t.tm_mon = std::stoi(m[1]) - 1;
  t.tm_mday = std::stoi(m[2]);
  t.tm_year = std::stoi(m[3]) - 1900;
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  t.tm_isdst = -1;
  const std::time_t stamped = std::mktime(&t);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_FALSE(viewer.Next()) << "one datagram per line";
}

// Without a resolved address the line has two blanks before the dash, in place of " CNA:address ".
TEST_F(TraceTest, ClientAddressIsShownOnlyWhenTheBindingResolves) {
  SetClientBindingResolver(TestResolver);
  TraceReceiver viewer;
  struct Case {
    RpcBinding binding;
    std::string expected_tail;
  } cases[] = {
      {kKnownClient, " CNA:10.0.0.7 - VTKOpenFile"},
      {43, "  - VTKOpenFile"},             // the runtime does not know the binding
      {kFaultingClient, "  - VTKOpenFile"},  // the lookup faults
      {0, "  - VTKOpenFile"},              // no client
  };
  for (const Case& c : cases) {
    WriteDebugTrace("VTKOpenFile", c.binding);
    auto datagram = viewer.Next();
    ASSERT_TRUE(datagram) << c.binding;
    const std::string line = LineOf(*datagram);
    // Compares from the thread id onward, skipping the time, which changes between lines.
    const std::string head = "tid:" + std::to_string(GetCurrentThreadId());
    const size_t at = line.find(head);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(at + head.size()), c.expected_tail) << c.binding;
  }
}

TEST_F(TraceTest, GetClientAddressFillsTheAskedPartsOrClearsThem) {
  std::string uuid = "x", protseq = "x", address = "x", endpoint = "x", options = "x";
  // With no resolver, the lookup returns 0 and clears every requested part.
  EXPECT_EQ(GetClientAddress(kKnownClient, &uuid, &protseq, &address, &endpoint, &options), 0)
      << "no resolver installed";
  EXPECT_EQ(uuid + protseq + address + endpoint + options, "");

  SetClientBindingResolver(TestResolver);
  // Null pointers are skipped; the options part, which the resolver never sets, comes back empty.
  EXPECT_EQ(GetClientAddress(kKnownClient, nullptr, &protseq, &address, nullptr, &options), 1);
  EXPECT_EQ(protseq, "ncacn_ip_tcp");
  EXPECT_EQ(address, "10.0.0.7");
  EXPECT_EQ(options, "");

  // An unknown binding and a faulting lookup both return 0 and clear stale values.
  for (RpcBinding failing : {RpcBinding{43}, kFaultingClient}) {
    uuid = protseq = address = endpoint = options = "stale";
    EXPECT_EQ(GetClientAddress(failing, &uuid, &protseq, &address, &endpoint, &options), 0);
    EXPECT_EQ(uuid + protseq + address + endpoint + options, "") << failing;
  }
}

TEST_F(TraceTest, WithoutAViewerLinesVanishSilently) {
  // No mailslot folder; a folder without a socket; a socket file left behind
  // by a viewer that ended without removing it.
  for (int stage = 0; stage < 3; ++stage) {
    if (stage == 1) {
      std::string dir;
      ASSERT_TRUE(EnsureRuntimeSubdir("mailslot", &dir));
    }
    if (stage == 2) {
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, DebugMailslotPath().c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
    }
    SetLastError(1234);
    ::testing::internal::CaptureStdout();
    WriteDebugTrace("nobody listens");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << stage;
    EXPECT_EQ(GetLastError(), 1234u) << "the caller's last error is kept";
  }
}

TEST_F(TraceTest, AViewerStartedLaterGetsTheNextLine) {
  // Sent before any socket is bound, so it is lost rather than queued.
  WriteDebugTrace("before the viewer");
  TraceReceiver viewer;
  WriteDebugTrace("after the viewer");
  auto datagram = viewer.Next();
  ASSERT_TRUE(datagram);
  EXPECT_NE(LineOf(*datagram).find(" - after the viewer"), std::string::npos);
  EXPECT_FALSE(viewer.Next());
}

TEST_F(TraceTest, AbsentOrUnreadableMessageWritesNothing) {
  TraceReceiver viewer;
  ::testing::internal::CaptureStdout();
  WriteDebugTrace(static_cast<const char*>(nullptr));
  // Neither a null pointer nor an unreadable one produces a datagram or any printed output.
  WriteDebugTrace(reinterpret_cast<const char*>(0x10));  // faults when read
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(viewer.Next());
}

TEST_F(TraceTest, LongLinesArriveWhole) {
  TraceReceiver viewer;
  // A 60 KiB message still arrives as one datagram, ending in " - " and the message after the
  // prefix.
  const std::string message(60 * 1024, 'L');
  WriteDebugTrace(message);
  auto datagram = viewer.Next();
  ASSERT_TRUE(datagram);
  const std::string line = LineOf(*datagram);
  ASSERT_GT(line.size(), message.size());
  EXPECT_EQ(line.substr(line.size() - message.size() - 3), " - " + message);
}

TEST_F(TraceTest, TwoThreadsGiveWholeLines) {
  TraceReceiver viewer;
  // Four 20000-byte lines per writer are sent; each received line must hold one fill character
  // only, which shows the two writers' lines never interleave.
  constexpr int kLinesEach = 4;  // within the viewer's queue
  auto writer = [](char fill) {
    const std::string message(20000, fill);
    for (int i = 0; i < kLinesEach; ++i) WriteDebugTrace(message);
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  const std::regex format(R"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} tid:\d+  - (a{20000}|b{20000})$)");
  int count[2] = {0, 0};
  while (auto datagram = viewer.Next()) {
    const std::string line = LineOf(*datagram);
    ASSERT_TRUE(std::regex_match(line, format)) << line.substr(0, 60);
    ++count[line.back() == 'a' ? 0 : 1];
  }
  EXPECT_EQ(count[0], kLinesEach);
  EXPECT_EQ(count[1], kLinesEach);
}

TEST_F(TraceTest, ALineTooLargeForTheSocketIsReportedOnStandardOutput) {
  long wmem_max = 0;
  // When the kernel limit, doubled, reaches 64 MiB, the send could succeed, so the test is
  // skipped.
  std::ifstream("/proc/sys/net/core/wmem_max") >> wmem_max;
  const size_t size = 64u << 20;
  if (wmem_max <= 0 || static_cast<size_t>(wmem_max) * 2 >= size) {
    GTEST_SKIP() << "the kernel would take a datagram of " << size << " bytes";
  }
  TraceReceiver viewer;
  const std::string message(size, 'x');
  ::testing::internal::CaptureStdout();
  WriteDebugTrace(message);
  // The failed send is reported on standard output with the errno value, and no datagram arrives.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error writing to mailslot (err = " + std::to_string(EMSGSIZE) + ")\n");
  EXPECT_FALSE(viewer.Next());
}

// FormatTraceLine places the message as given, so "%s" is not expanded; an empty address and a
// null address both give two blanks.
TEST(TraceFormat, FormatTraceLineHasTwoBlanksWithoutAnAddress) {
  const std::regex with(R"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} tid:\d+ CNA:1\.2\.3\.4 - m %s$)");
  const std::regex without(R"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} tid:\d+  - m %s$)");
  EXPECT_TRUE(std::regex_match(FormatTraceLine("m %s", "1.2.3.4"), with));
  EXPECT_TRUE(std::regex_match(FormatTraceLine("m %s", ""), without));
  EXPECT_TRUE(std::regex_match(FormatTraceLine("m %s", nullptr), without));
}

}  // namespace
}  // namespace vtk
