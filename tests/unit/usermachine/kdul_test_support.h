// Shared fixture of the user-machine list tests: a private runtime directory,
// a settings file that points "KDULFilePath" at a private folder, an event
// file, a settable tick clock and a reader of the debug trace.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "usermachine/kdul.h"

namespace vtk::kdul_test {

// The folder that holds "kdul.dat" in these tests (ends with "/").
const std::string& DataFolder();
std::string KdulPath();
// Event lines written since the start of the process.
std::string EventLogText();

// The test clock; every test starts with it in force.
extern std::atomic<uint32_t> g_ticks;
uint32_t TestTicks();

// Reads the debug trace lines sent while it lives.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  std::vector<std::string> Lines();
  bool Contains(const std::string& text);

 private:
  int fd_ = -1;
  std::vector<std::string> lines_;
};

// Polls until the predicate holds (no timing is asserted; the cap only keeps
// a broken build from hanging).
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) return true;
    usleep(1000);
  }
  return pred();
}

// Ends the module without a store, waits for the update thread to end and
// removes the files of the list.
void ResetModule();
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<std::string> FilesInDataFolder();
// The list as RKDULGetList gives it.
std::vector<KDULRecord> ReadList();

class KdulTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace vtk::kdul_test
