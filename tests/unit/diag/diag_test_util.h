// Shared fixtures: a runtime directory of the test's own and a trace
// receiver bound where the viewer would be.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vtk::testing {

// A fresh temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets VTKUSERS_RUNTIME_DIR to a temporary folder for the test's lifetime.
class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::optional<TempDir> dir_;
};

// Binds <runtime dir>/mailslot/VTKDebugMailSlot as the viewer does.
class TraceReceiver {
 public:
  TraceReceiver();
  ~TraceReceiver();
  // The next datagram already queued, whole, with its NUL; nullopt when none.
  std::optional<std::string> Next();

 private:
  int fd_ = -1;
  std::string path_;
};

// The lines of a text file.
std::vector<std::string> ReadLines(const std::string& path);

}  // namespace vtk::testing
