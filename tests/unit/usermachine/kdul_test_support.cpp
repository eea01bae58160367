/*
 * Gives every test process its own temporary tree, which holds the data folder, the runtime
 * directory, the event file and a settings file, and points the environment at it before any test
 * runs. Each KdulTest test starts by ending the module and emptying the data folder, then installs
 * the settable tick clock at 100000 and starts the module again. TraceCapture binds the debug
 * trace socket and collects the lines that arrive on it. The other helpers read and write the data
 * folder and read the list back through RKDULGetList.
 */
#include "kdul_test_support.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "diag/trace.h"
#include "platform/runtime_dir.h"
#include "platform/win.h"

namespace vtk::kdul_test {

// Atomic, so a thread other than the test's can read a value that a test stores without a data
// race.
std::atomic<uint32_t> g_ticks{100000};
uint32_t TestTicks() { return g_ticks.load(); }

namespace {

std::string g_root;
std::string g_data;

void RemoveTree(const std::string& path) {
  std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

// Sets the environment up before any test runs; each test process (ctest
// runs one test per process) gets its own folders.
class Environment : public ::testing::Environment {
 public:
  // mkdtemp replaces the XXXXXX with a unique suffix. The variables are set here, before any
  // fixture SetUp calls KDULInit.
  void SetUp() override {
    char tmpl[] = "/tmp/vtk-kdul-test-XXXXXX";
    g_root = mkdtemp(tmpl);
    g_data = g_root + "/data/";
    mkdir(g_data.c_str(), 0755);
    mkdir((g_root + "/run").c_str(), 0755);
    setenv("VTKUSERS_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
    setenv("VTKUSERS_EVENTLOG", (g_root + "/events.log").c_str(), 1);
    std::string settings = g_root + "/settings.reg";
    // KDULFilePath gets the data folder with its trailing "/", so KdulPath only appends the file
    // name.
    std::ofstream(settings) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorlane Tamix]\n"
                            << "\"KDULFilePath\"=\"" << g_data << "\"\n";
    setenv("VTKUSERS_SETTINGS", settings.c_str(), 1);
  }
  // Ends the module before removing the tree it writes into.
  void TearDown() override {
    ResetModule();
    SetTickSourceForTesting(nullptr);
    RemoveTree(g_root);
  }
};

// Registering during static initialisation puts the environment in place before RUN_ALL_TESTS;
// gtest takes ownership of it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

const std::string& DataFolder() { return g_data; }
std::string KdulPath() { return g_data + "kdul.dat"; }

std::string EventLogText() {
  std::ifstream in(g_root + "/events.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A leftover socket file would make bind fail, so it is removed first. On a failed bind, fd_ is -1
// and Lines returns only the lines it already holds.
TraceCapture::TraceCapture() {
  std::string dir;
  EnsureRuntimeSubdir("mailslot", &dir);
  std::string path = DebugMailslotPath();
  unlink(path.c_str());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TraceCapture::~TraceCapture() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(DebugMailslotPath().c_str());
  }
}

// Reads without blocking until the queue is empty and cuts each datagram at its first NUL. Lines
// accumulate in lines_, so repeated calls also return the earlier lines.
std::vector<std::string> TraceCapture::Lines() {
  char buf[4096];
  while (fd_ >= 0) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    lines_.emplace_back(buf, strnlen(buf, static_cast<size_t>(n)));
  }
  return lines_;
}

bool TraceCapture::Contains(const std::string& text) {
  for (const auto& line : Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> FilesInDataFolder() {
  std::vector<std::string> names;
  if (DIR* d = opendir(g_data.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Waits for the update thread to end before unlinking, so that thread cannot write into the folder
// after it has been emptied.
void ResetModule() {
  KDULTerm(0);
  Eventually([] { return KDULUpdateThreadsRunning() == 0; });
  for (const auto& name : FilesInDataFolder()) unlink((g_data + name).c_str());
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The first call with no buffer returns the size it needs in bytes, which is divided into whole
// records. The second call returns a count, and a count of zero or less leaves the vector empty.
std::vector<KDULRecord> ReadList() {
  int32_t need = RKDULGetList(nullptr, 0);
  std::vector<KDULRecord> records(static_cast<size_t>(need) / sizeof(KDULRecord));
  if (records.empty()) return records;
  int32_t n = RKDULGetList(records.data(), need);
  records.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return records;
}

// The clock value is set before the tick source is installed, so the module reads 100000 from its
// first tick onwards.
void KdulTest::SetUp() {
  ResetModule();
  g_ticks = 100000;
  SetTickSourceForTesting(&TestTicks);
  KDULInit();
}

void KdulTest::TearDown() { ResetModule(); }

}  // namespace vtk::kdul_test
