// The service host: status reports, the control handler, the start and stop
// order and the failure paths, seen through a notification socket and an
// event file of the test's own.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "service/host.h"
#include "service/host_internal.h"
#include "service/scm.h"
#include "service/status_record.h"

namespace vtk {
namespace {

namespace fs = std::filesystem;

// One events.log line split on tabs: the type comes first and the message last. The first
// insertion string is filled only when there are at least three fields.
struct Event_ {
  std::string type;
  std::string first;  // first insertion string
  std::string message;
};

// The status fields the tests compare, taken from a notification or from the status file.
struct Record {
  uint32_t state, controls, exit_code, checkpoint, wait_hint;
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << ServiceStateName(r.state) << " controls=" << r.controls
            << " exit=" << r.exit_code << " cp=" << r.checkpoint << " hint=" << r.wait_hint << "}";
}

constexpr uint32_t kSP = SERVICE_START_PENDING, kRun = SERVICE_RUNNING,
                   kStopP = SERVICE_STOP_PENDING, kStopped = SERVICE_STOPPED;

// Gives each test its own directory for the runtime files, event log and settings, named through
// environment variables. It binds a datagram socket there as NOTIFY_SOCKET, so the host's status
// notifications arrive in the test. Host, manager and fake state are reset last.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vtk-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "run");
    setenv("VTKUSERS_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("VTKUSERS_EVENTLOG", (dir_ / "events.log").c_str(), 1);
    setenv("VTKUSERS_SETTINGS", (dir_ / "settings.reg").c_str(), 1);
    notify_path_ = (dir_ / "notify").string();
    // Nonblocking, so Messages can drain whatever has arrived and stop as soon as recv finds
    // nothing.
    sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(sock_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify_path_.c_str());
    ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", notify_path_.c_str(), 1);
    messages_.clear();
    ResetHostForTesting();
    ResetScmForTesting();
    fake::Reset(fake::RpcMode::kNormal);
  }

  void TearDown() override {
    if (sock_ >= 0) close(sock_);
    unsetenv("NOTIFY_SOCKET");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Every notification received so far, whole.
  std::vector<std::string> Messages() {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(sock_, buf, sizeof buf, 0);
      if (n < 0) break;
      messages_.emplace_back(buf, static_cast<size_t>(n));
    }
    return messages_;
  }

  // Parses the VTK_STATUS= field of each notification, up to the line end or the message end, and
  // skips notifications without one. 11 is the length of that key.
  std::vector<Record> Records() {
    std::vector<Record> out;
    for (const std::string& m : Messages()) {
      auto pos = m.find("VTK_STATUS=");
      if (pos == std::string::npos) continue;
      ServiceStatus s;
      std::string fields = m.substr(pos + 11, m.find('\n', pos) - pos - 11);
      EXPECT_TRUE(ParseStatusFields(fields, &s)) << fields;
      // Every report must be for an own-process service with no service-specific exit code.
      EXPECT_EQ(s.service_type, SERVICE_WIN32_OWN_PROCESS);
      EXPECT_EQ(s.service_specific_exit_code, 0u);
      out.push_back({s.current_state, s.controls_accepted, s.win32_exit_code, s.check_point,
                     s.wait_hint});
    }
    return out;
  }

  std::vector<Event_> Events() {
    std::vector<Event_> out;
    std::ifstream in(dir_ / "events.log");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      out.push_back({parts[0], parts.size() > 2 ? parts[1] : "", parts.back()});
    }
    return out;
  }

  std::vector<std::string> Messages(const std::vector<Event_>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message);
    return out;
  }

  bool HasEvent(const std::string& message) {
    for (const auto& e : Events())
      if (e.message == message) return true;
    return false;
  }

  // Polls until the condition holds; false after 20 s (a hang, not a speed check).
  bool WaitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  fs::path dir_;
  std::string notify_path_;
  int sock_ = -1;
  std::vector<std::string> messages_;
};

// Controls accepted and checkpoint are derived from the state; the counter
// moves only on pending states.
TEST_F(HostTest, ReportsDeriveControlsAndCheckpoints) {
  // The handler must be attached before RegisterServiceCtrlHandler gives a handle, and reports
  // need that handle.
  AttachHandlerForTesting(UsersServiceControl);
  SetStatusHandleForTesting(RegisterServiceCtrlHandler("VTKUsersService", UsersServiceControl));
  // The checkpoint counts 1, 2, 3 through start-pending and reads 0 while running or stopped.
  // Through stop-pending it goes on at 4 and 5 instead of restarting. Controls are 0 while
  // start-pending and 5 after, and the stopped report carries its exit code.
  struct Case {
    uint32_t state, exit_code, hint;
    Record expected;
  } cases[] = {
      {kSP, 0, 3000, {kSP, 0, 0, 1, 3000}},
      {kSP, 0, 1000, {kSP, 0, 0, 2, 1000}},
      {kSP, 0, 300000, {kSP, 0, 0, 3, 300000}},
      {kRun, 0, 0, {kRun, 5, 0, 0, 0}},
      {kRun, 0, 0, {kRun, 5, 0, 0, 0}},
      {kStopP, 0, 0, {kStopP, 5, 0, 4, 0}},
      {kStopP, 0, 2000, {kStopP, 5, 0, 5, 2000}},
      {kStopped, 0, 0, {kStopped, 5, 0, 0, 0}},
      {kStopped, 1234, 0, {kStopped, 5, 1234, 0, 0}},
  };
  std::vector<Record> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(ReportStatusToSCMgr(c.state, c.exit_code, c.hint), 1);
    expected.push_back(c.expected);
    // The status file holds the last record and this process.
    ServiceStatus file;
    long pid = 0;
    ASSERT_TRUE(ReadStatusFile((dir_ / "run" / "status").string(), &file, &pid));
    EXPECT_EQ(pid, static_cast<long>(getpid()));
    EXPECT_EQ((Record{file.current_state, file.controls_accepted, file.win32_exit_code,
                      file.check_point, file.wait_hint}),
              c.expected);
  }
  EXPECT_EQ(Records(), expected);
  EXPECT_TRUE(Events().empty());
}

TEST_F(HostTest, ReportWithoutHandleFailsAndLogs) {
  // Without a status handle nothing is sent: the call gives 0, and one error event records the
  // error code.
  EXPECT_EQ(ReportStatusToSCMgr(kSP, 0, 3000), 0);
  EXPECT_TRUE(Records().empty());
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "ERROR");
  EXPECT_EQ(events[0].message, "SetServiceStatus");
  EXPECT_EQ(events[0].first, "VTKUsersService error: 6");  // ERROR_INVALID_HANDLE
}

TEST_F(HostTest, ReportToAVanishedManagerFails) {
  AttachHandlerForTesting(UsersServiceControl);
  SetStatusHandleForTesting(RegisterServiceCtrlHandler("VTKUsersService", UsersServiceControl));
  // A notify path with no socket behind it makes the send fail, giving 0 and an error event.
  setenv("NOTIFY_SOCKET", (dir_ / "nobody").c_str(), 1);
  EXPECT_EQ(ReportStatusToSCMgr(kRun, 0, 0), 0);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "SetServiceStatus");
  EXPECT_EQ(events[0].first, "VTKUsersService error: 2");  // ENOENT
}

// A control handled after the service stopped reports nothing new: the
// manager refuses any state but stopped once stopped was reported.
TEST_F(HostTest, NothingButStoppedAfterStopped) {
  AttachHandlerForTesting(UsersServiceControl);
  SetStatusHandleForTesting(RegisterServiceCtrlHandler("VTKUsersService", UsersServiceControl));
  ReportStatusToSCMgr(kRun, 0, 0);
  ReportStatusToSCMgr(kStopped, 0, 0);
  // Stop-pending after stopped is refused with 0, and the interrogate sends nothing. A second
  // stopped report is still sent, which makes three records.
  EXPECT_EQ(ReportStatusToSCMgr(kStopP, 0, 0), 0);
  UsersServiceControl(SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(ReportStatusToSCMgr(kStopped, 0, 0), 1);
  EXPECT_EQ(Records(), (std::vector<Record>{
                           {kRun, 5, 0, 0, 0}, {kStopped, 5, 0, 0, 0}, {kStopped, 5, 0, 0, 0}}));
  ServiceStatus file;
  ASSERT_TRUE(ReadStatusFile((dir_ / "run" / "status").string(), &file, nullptr));
  EXPECT_EQ(file.current_state, kStopped);
}

TEST_F(HostTest, ReportWithoutNotifySocketSucceeds) {
  AttachHandlerForTesting(UsersServiceControl);
  SetStatusHandleForTesting(RegisterServiceCtrlHandler("VTKUsersService", UsersServiceControl));
  // With no manager socket there is no one to tell, and the report succeeds without an event.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(ReportStatusToSCMgr(kRun, 0, 0), 1);
  EXPECT_TRUE(Events().empty());
}

TEST_F(HostTest, RegistrationNeedsTheDispatcherAndTheServiceName) {
  // Before a handler is attached, registration gives 0. After that, only the service's own name
  // gets a handle.
  EXPECT_EQ(RegisterServiceCtrlHandler("VTKUsersService", UsersServiceControl), 0u);
  AttachHandlerForTesting(UsersServiceControl);
  EXPECT_EQ(RegisterServiceCtrlHandler("OtherService", UsersServiceControl), 0u);
  EXPECT_NE(RegisterServiceCtrlHandler("VTKUsersService", UsersServiceControl), 0u);
}

// Interrogate resends the current state: checkpoint 0 while running, the next
// checkpoint while stop-pending. Stop and shutdown each log their message and
// report stop-pending, again on a second control.
TEST_F(HostTest, ControlHandlerInterrogateStopAndShutdown) {
  AttachHandlerForTesting(UsersServiceControl);
  SetStatusHandleForTesting(RegisterServiceCtrlHandler("VTKUsersService", UsersServiceControl));
  ReportStatusToSCMgr(kSP, 0, 3000);
  ReportStatusToSCMgr(kRun, 0, 0);
  UsersServiceControl(SERVICE_CONTROL_INTERROGATE);
  UsersServiceControl(SERVICE_CONTROL_STOP);
  UsersServiceControl(SERVICE_CONTROL_INTERROGATE);
  UsersServiceControl(SERVICE_CONTROL_SHUTDOWN);
  UsersServiceControl(2);  // pause: not accepted, answered as an interrogate
  // Interrogate while running resends checkpoint 0. The stop-pending records take checkpoints 2 to
  // 5, because the start-pending report used 1.
  EXPECT_EQ(Records(), (std::vector<Record>{{kSP, 0, 0, 1, 3000},
                                            {kRun, 5, 0, 0, 0},
                                            {kRun, 5, 0, 0, 0},
                                            {kStopP, 5, 0, 2, 0},
                                            {kStopP, 5, 0, 3, 0},
                                            {kStopP, 5, 0, 4, 0},
                                            {kStopP, 5, 0, 5, 0}}));
  auto events = Events();
  EXPECT_EQ(Messages(events),
            (std::vector<std::string>{"The service has been instructed to close.",
                                      "The service is closing because the machine is shutting down."}));
  for (const auto& e : events) EXPECT_EQ(e.type, "INFORMATION");
}

// The service main runs on a thread of its own, as the dispatcher runs it.
class ServiceRun {
 public:
  // Starts UsersServiceMain at once, with only the service name as argument. done_ turns true once
  // it returns, and the destructor joins, so no test leaves the thread running.
  explicit ServiceRun() {
    thread_ = std::thread([this] {
      char name[] = "VTKUsersService";
      char* argv[] = {name, nullptr};
      UsersServiceMain(1, argv);
      done_ = true;
    });
  }
  ~ServiceRun() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// The information events each start writes before the running reports, in order, including the
// fakes' own.
const std::vector<std::string> kStartEvents = {
    "Successfully created the server stop event",
    "Successfully initialized first critical section",
    "Successfully initialized file locations",
    "[fake] KDULInit",
    "Successfully initialized second critical section",
    "[fake] StartRpcServer",
};

// Three start-pending reports with their hints, then two running reports. The fake StartRpcServer
// sends one of them, so a failed start has neither.
const std::vector<Record> kStartRecords = {
    {kSP, 0, 0, 1, 3000}, {kSP, 0, 0, 2, 1000}, {kSP, 0, 0, 3, 300000},
    {kRun, 5, 0, 0, 0},   {kRun, 5, 0, 0, 0},
};

// Start and stop in order, by a stop and by a shutdown: the messages, the
// records, listening stopped once, the user-machine list stored, and the
// stopped report carrying the last recorded error.
TEST_F(HostTest, StartThenStopOrShutdownInOrder) {
  struct Case {
    uint32_t control;
    const char* message;
  } cases[] = {
      {SERVICE_CONTROL_STOP, "The service has been instructed to close."},
      {SERVICE_CONTROL_SHUTDOWN, "The service is closing because the machine is shutting down."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case starts over with a fresh directory, socket and reset state; the fixture closes the
    // last one at the end.
    TearDown();
    SetUp();
    AttachHandlerForTesting(UsersServiceControl);
    // The stop tail expects this code as the stopped report's exit code.
    fake::SetTermLastError(1234);
    ServiceRun run;
    // Waiting for "Service started" makes the control come after both running reports.
    ASSERT_TRUE(WaitUntil([&] { return HasEvent("Service started"); }));
    UsersServiceControl(c.control);
    ASSERT_TRUE(WaitUntil([&] { return run.Done(); }));
    run.Join();

    std::vector<std::string> expected = kStartEvents;
    expected.insert(expected.end(), {"Service started", c.message,
                                     "[fake] RpcMgmtStopServerListening", "[fake] KDULTerm 1"});
    EXPECT_EQ(Messages(Events()), expected);
    std::vector<Record> records = kStartRecords;
    // Stop-pending continues the checkpoint at 4, after the three start-pending reports.
    records.insert(records.end(), {{kStopP, 5, 0, 4, 0}, {kStopped, 5, 1234, 0, 0}});
    EXPECT_EQ(Records(), records);
    // Listening is stopped exactly once, whether by stop or by shutdown.
    EXPECT_EQ(fake::StopListeningCalls(), 1);
  }
}

// The ways the service stops by itself or stops late.
TEST_F(HostTest, ServerFailuresStopTheService) {
  // kFail gives no listen thread, which means an error event, no running report and two stopped
  // reports. Under kEndsAlone the thread ends with no stop asked, giving an error event and
  // stopped without stop-pending. Under kSlowToStop the host gives up waiting, logs the timeout as
  // an error and reports stopped.
  struct Case {
    fake::RpcMode mode;
    bool send_stop;
    std::vector<std::string> tail;  // events after the start events
    std::vector<Record> records;
    int stop_listening_calls;
  } cases[] = {
      {fake::RpcMode::kFail,
       false,
       {"RosnikServer failed to start"},
       {{kSP, 0, 0, 1, 3000},
        {kSP, 0, 0, 2, 1000},
        {kSP, 0, 0, 3, 300000},
        {kStopped, 5, 0, 0, 0},
        {kStopped, 5, 0, 0, 0}},
       0},
      {fake::RpcMode::kEndsAlone,
       false,
       {"Service started", "RPC listen thread terminated abnormally"},
       {{kSP, 0, 0, 1, 3000},
        {kSP, 0, 0, 2, 1000},
        {kSP, 0, 0, 3, 300000},
        {kRun, 5, 0, 0, 0},
        {kRun, 5, 0, 0, 0},
        {kStopped, 5, 0, 0, 0}},
       0},
      {fake::RpcMode::kSlowToStop,
       true,
       {"Service started", "The service has been instructed to close.",
        "[fake] RpcMgmtStopServerListening", "RPC listen thread termination timed out"},
       {{kSP, 0, 0, 1, 3000},
        {kSP, 0, 0, 2, 1000},
        {kSP, 0, 0, 3, 300000},
        {kRun, 5, 0, 0, 0},
        {kRun, 5, 0, 0, 0},
        {kStopP, 5, 0, 4, 0},
        {kStopped, 5, 0, 0, 0}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TearDown();
    SetUp();
    // After SetUp's reset to kNormal, this sets the case's mode before the service starts.
    fake::Reset(c.mode);
    AttachHandlerForTesting(UsersServiceControl);
    ServiceRun run;
    if (c.send_stop) {
      ASSERT_TRUE(WaitUntil([&] { return HasEvent("Service started"); }));
      UsersServiceControl(SERVICE_CONTROL_STOP);
    }
    ASSERT_TRUE(WaitUntil([&] { return run.Done(); }));
    run.Join();
    auto events = Events();
    std::vector<std::string> expected = kStartEvents;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    // The late listen thread still stores the list after the host gave up on it.
    if (c.mode == fake::RpcMode::kSlowToStop) {
      ASSERT_TRUE(WaitUntil([&] { return HasEvent("[fake] KDULTerm 1"); }));
    }
    events = Events();
    std::vector<std::string> got = Messages(events);
    if (c.mode == fake::RpcMode::kSlowToStop) expected.push_back("[fake] KDULTerm 1");
    EXPECT_EQ(got, expected);
    // The last event of each tail, the failure, must be an error. The late KDULTerm event falls
    // after this index.
    EXPECT_EQ(events[kStartEvents.size() + c.tail.size() - 1].type, "ERROR");
    EXPECT_EQ(Records(), c.records);
    EXPECT_EQ(fake::StopListeningCalls(), c.stop_listening_calls);
  }
}

// With no handler attached, registration fails. The main then logs one error and sends no status.
TEST_F(HostTest, NoHandlerNoStatus) {
  ServiceRun run;
  ASSERT_TRUE(WaitUntil([&] { return run.Done(); }));
  run.Join();
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "ERROR");
  EXPECT_EQ(events[0].message, "RegisterServiceCtrlHandler failed");
  EXPECT_TRUE(Records().empty());
}

// The dispatcher: a stop signal that arrives while the start routine is still
// starting (here after the RPC start-up's running report) is held, and handed
// to the handler once, after "Service started".
TEST_F(HostTest, DispatcherHoldsAStopUntilTheServiceRuns) {
  // The gate is closed before the dispatcher starts, so StartRpcServer stops right after its
  // running report.
  fake::CloseStartGate();
  std::atomic<pthread_t> dispatcher{};
  std::atomic<bool> dispatcher_ready{false}, dispatched{false};
  std::thread dispatcher_thread([&] {
    // The thread id is published before the dispatcher runs, so the signal below can target this
    // thread with pthread_kill.
    dispatcher = pthread_self();
    dispatcher_ready = true;
    char name[] = "vtkusers";
    char* argv[] = {name, nullptr};
    dispatched = StartServiceCtrlDispatcher("VTKUsersService", UsersServiceMain, 1, argv);
  });
  ASSERT_TRUE(WaitUntil([&] { return fake::StartGateReached(); }));
  ASSERT_TRUE(dispatcher_ready);
  pthread_kill(dispatcher, SIGTERM);
  // The stop is held, not handled: there is no close message yet.
  ASSERT_TRUE(WaitUntil([&] { return HeldControlCountForTesting() == 1; }));
  EXPECT_FALSE(HasEvent("The service has been instructed to close."));
  // Opening the gate lets the start finish. The held stop is then handed over once, and the
  // dispatcher returns.
  fake::OpenStartGate();
  dispatcher_thread.join();
  EXPECT_TRUE(dispatched);

  std::vector<std::string> expected = kStartEvents;
  expected.insert(expected.end(), {"Service started", "The service has been instructed to close.",
                                   "[fake] RpcMgmtStopServerListening", "[fake] KDULTerm 1"});
  EXPECT_EQ(Messages(Events()), expected);
  std::vector<Record> records = kStartRecords;
  records.insert(records.end(), {{kStopP, 5, 0, 4, 0}, {kStopped, 5, 0, 0, 0}});
  EXPECT_EQ(Records(), records);
  // Nothing stays held after the release.
  EXPECT_EQ(HeldControlCountForTesting(), 0u);
}

// Interrogate is always answered at once. A stop or shutdown missing from the accepted flags is
// held, once per control, in order of first arrival. Answering an accepted control at once leaves
// an earlier held copy in place. Release gives back and drops the held controls the flags now
// accept, so a second release with the same flags gives nothing.
TEST(HeldControlsTest, HoldsUntilAcceptedThenReleasesOnceInOrder) {
  const uint32_t none = 0, both = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  struct Case {
    uint32_t control, accepted;
    bool now;
  } offers[] = {
      {SERVICE_CONTROL_INTERROGATE, none, true},   // always answered
      {SERVICE_CONTROL_SHUTDOWN, none, false},     // held
      {SERVICE_CONTROL_STOP, none, false},         // held
      {SERVICE_CONTROL_STOP, none, false},         // held once only
      {SERVICE_CONTROL_STOP, SERVICE_ACCEPT_SHUTDOWN, false},
      {SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN, true},
      {SERVICE_CONTROL_STOP, both, true},
  };
  HeldControls held;
  for (const Case& c : offers)
    EXPECT_EQ(held.Offer(c.control, c.accepted), c.now) << c.control << "/" << c.accepted;
  EXPECT_EQ(held.Held(), (std::vector<uint32_t>{SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_STOP}));
  EXPECT_TRUE(held.Release(none).empty());
  EXPECT_EQ(held.Release(SERVICE_ACCEPT_STOP), (std::vector<uint32_t>{SERVICE_CONTROL_STOP}));
  EXPECT_EQ(held.Release(both), (std::vector<uint32_t>{SERVICE_CONTROL_SHUTDOWN}));
  EXPECT_TRUE(held.Release(both).empty());
}

// SIGTERM and SIGINT stop, SIGPWR shuts down and SIGUSR1 interrogates. SIGHUP and SIGUSR2 map to
// 0, no control.
TEST(ControlSignalsTest, SignalsMapToControls) {
  struct Case {
    int signo;
    uint32_t control;
  } cases[] = {{SIGTERM, SERVICE_CONTROL_STOP},         {SIGINT, SERVICE_CONTROL_STOP},
               {SIGPWR, SERVICE_CONTROL_SHUTDOWN},      {SIGUSR1, SERVICE_CONTROL_INTERROGATE},
               {SIGHUP, 0},                             {SIGUSR2, 0}};
  for (const Case& c : cases) EXPECT_EQ(ControlFromSignal(c.signo), c.control) << c.signo;
}

}  // namespace
}  // namespace vtk
