// The viewer, run as its own process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/trace.h"
#include "diag_test_util.h"

#ifdef VTKTRACE_PATH
namespace vtk {
namespace {

using testing::ReadLines;
using testing::RuntimeDirTest;

// Runs the vtktrace viewer built at VTKTRACE_PATH as a child process, with its standard output
// read through a pipe. Spawn forks and execs it, ReadAll collects its output until end of file,
// Wait turns its end into a number, and WaitForViewer polls until the viewer's socket accepts a
// connect. The tests check that the viewer writes each received line to standard output and to the
// -o file, exits 1 when another viewer holds the socket, exits 0 and removes the socket on SIGTERM
// or SIGINT, answers --help with 0 and an unknown option with 2, and binds again over a socket
// file left by a killed viewer.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
};

Child Spawn(const std::vector<std::string>& args) {
  int pipe_fds[2];
  // A failed pipe returns pid -1, which the callers' checks reject.
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  // In the child, standard output becomes the pipe's write end before the program is started.
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VTKTRACE_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VTKTRACE_PATH, argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its status; death by a signal gives 128 plus the signal number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Waits (bounded) until a viewer has bound the socket: a datagram socket
// connects only to a bound one.
bool WaitForViewer(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Up to 1000 probes 10 ms apart, about ten seconds in all.
  for (int i = 0; i < 1000; ++i) {
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool bound = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (bound) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

using VtktraceTest = RuntimeDirTest;

TEST_F(VtktraceTest, PrintsEveryLineUntilStoppedAndRemovesItsSocket) {
  const std::string file = dir_->path() + "/trace.txt";
  Child viewer = Spawn({"-o", file});
  ASSERT_GT(viewer.pid, 0);
  const std::string socket = DebugMailslotPath();
  ASSERT_TRUE(WaitForViewer(socket));

  // A second viewer finds the socket taken.
  Child second = Spawn({});
  // The second viewer exits 1 because the socket is already bound; its pipe is then drained and
  // closed.
  EXPECT_EQ(Wait(second.pid), 1);
  ReadAll(second.out);

  WriteDebugTrace("first line");
  // A line over 64 KiB must also reach both the file and standard output.
  WriteDebugTrace(std::string(70000, 'w'));
  ::kill(viewer.pid, SIGTERM);
  // Returns only when the viewer closes its output, so the lines written before the signal are all
  // in the output.
  const std::string printed = ReadAll(viewer.out);
  EXPECT_EQ(Wait(viewer.pid), 0);
  EXPECT_FALSE(Exists(socket));

  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("  - first line")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  - " + std::string(70000, 'w')));
  // Standard output holds exactly the lines written to the file, each ending in a newline.
  EXPECT_EQ(printed, lines[0] + "\n" + lines[1] + "\n");
}

TEST_F(VtktraceTest, ReplacesASocketLeftBehindAndAnswersHelp) {
  Child help = Spawn({"--help"});
  EXPECT_NE(ReadAll(help.out).find("Usage: vtktrace"), std::string::npos);
  EXPECT_EQ(Wait(help.pid), 0);
  Child bad = Spawn({"--bogus"});
  ReadAll(bad.out);
  EXPECT_EQ(Wait(bad.pid), 2);

  // A viewer killed with SIGKILL cannot remove its socket, so the file stays behind.
  Child crashed = Spawn({});
  ASSERT_TRUE(WaitForViewer(DebugMailslotPath()));
  ::kill(crashed.pid, SIGKILL);
  Wait(crashed.pid);
  ReadAll(crashed.out);
  ASSERT_TRUE(Exists(DebugMailslotPath())) << "left behind";

  // The new viewer must bind in spite of the leftover file and receive the next line.
  Child viewer = Spawn({});
  ASSERT_TRUE(WaitForViewer(DebugMailslotPath()));
  WriteDebugTrace("after the restart");
  ::kill(viewer.pid, SIGINT);
  EXPECT_TRUE(ReadAll(viewer.out).ends_with("  - after the restart\n"));
  EXPECT_EQ(Wait(viewer.pid), 0);
  EXPECT_FALSE(Exists(DebugMailslotPath()));
}

}  // namespace
}  // namespace vtk
#endif
