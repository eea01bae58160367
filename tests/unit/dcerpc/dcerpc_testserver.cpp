// A small server for the end-to-end tests and the benchmark on 127.0.0.1: a
// toy interface (echo, sleep, big reply, call info, hold) and a control
// interface (how many calls are held, release them).
//
//   dcerpc_testserver --port P --pipe-dir DIR [--epm-port E] [--max-calls N]
//                     [--if-max-calls N] [--max-request N] [--min-threads N]
//
// Prints "READY <tcp port>" once listening; stops on SIGTERM, SIGINT or when
// standard input closes, letting calls in progress finish.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dcerpc/server.h"

using namespace dcerpc;

namespace {

// Reads four bytes at offset off in the byte order the request declared, or sets *ok to false and
// returns 0 when fewer than off + 4 bytes exist. Example: little-endian bytes 10 27 00 00 give
// 10000; read as big-endian they give 0x10270000.
uint32_t ReadU32(const StubRequest& req, size_t off, bool* ok) {
  if (req.data.size() < off + 4) {
    *ok = false;
    return 0;
  }
  const uint8_t* p = req.data.data() + off;
  *ok = true;
  return req.little_endian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                           : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// Always appends the least significant byte first, whatever order the request used, so every reply
// value from this server is little-endian.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// State shared by hold and the control procedures, guarded by g_hold_mu. A hold waits until
// g_release_generation differs from the value it saw on entry, so a release wakes only the calls
// already waiting.
std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
uint32_t g_held = 0;
uint64_t g_release_generation = 0;

InterfaceSpec ControlInterface() {
  InterfaceSpec spec;
  spec.id.uuid = *Uuid::Parse("5a8c1e4e-2d31-4a1f-9c8e-3b2a6f0d7e12");
  spec.id.major = 1;
  spec.name = "Control";
  spec.procedures = {
      // 0: number of calls held now
      [](const CallInfo&, const StubRequest&, std::vector<uint8_t>& out) {
        std::lock_guard lock(g_hold_mu);
        PutU32(out, g_held);
        return RPC_S_OK;
      },
      // 1: release every held call
      [](const CallInfo&, const StubRequest&, std::vector<uint8_t>& out) {
        std::lock_guard lock(g_hold_mu);
        // Raising the generation instead of setting a flag lets every waiter see a change, and a
        // hold that starts afterwards records the new value and waits for the next release.
        ++g_release_generation;
        g_hold_cv.notify_all();
        // Waiters cannot decrement g_held until this lock is released, so the reply counts the
        // calls this release woke.
        PutU32(out, g_held);
        return RPC_S_OK;
      },
  };
  return spec;
}

InterfaceSpec ToyInterface(uint32_t if_max_calls, uint32_t max_request) {
  InterfaceSpec spec;
  spec.id.uuid = *Uuid::Parse("5a8c1e4e-2d31-4a1f-9c8e-3b2a6f0d7e11");
  spec.id.major = 1;
  spec.id.minor = 0;
  spec.name = "Toy";
  spec.max_calls = if_max_calls;
  spec.max_request_bytes = max_request;
  spec.procedures = {
      // 0: echo
      [](const CallInfo&, const StubRequest& req, std::vector<uint8_t>& out) {
        out.assign(req.data.begin(), req.data.end());
        return RPC_S_OK;
      },
      // 1: sleep(ms) -> ms
      [](const CallInfo&, const StubRequest& req, std::vector<uint8_t>& out) {
        bool ok;
        uint32_t ms = ReadU32(req, 0, &ok);
        // Caps the sleep at one minute; a stub shorter than four bytes also gets
        // RPC_X_BAD_STUB_DATA.
        if (!ok || ms > 60000) return RPC_X_BAD_STUB_DATA;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        PutU32(out, ms);
        return RPC_S_OK;
      },
      // 2: big(n) -> n bytes, byte i = i * 7 mod 256
      [](const CallInfo&, const StubRequest& req, std::vector<uint8_t>& out) {
        bool ok;
        uint32_t n = ReadU32(req, 0, &ok);
        if (!ok || n > (16u << 20)) return RPC_X_BAD_STUB_DATA;
        out.resize(n);
        // The uint8_t cast keeps i * 7 modulo 256; for example, i = 40 gives 280, stored as 24.
        for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(i * 7);
        return RPC_S_OK;
      },
      // 3: info -> little_endian, call_handle, then "protseq|address|endpoint"
      [](const CallInfo& info, const StubRequest& req, std::vector<uint8_t>& out) {
        PutU32(out, req.little_endian ? 1 : 0);
        PutU32(out, info.call_handle);
        std::string text = info.protseq + "|" + info.network_address + "|" + info.endpoint;
        out.insert(out.end(), text.begin(), text.end());
        return RPC_S_OK;
      },
      // 4: hold(ms) -> 1 when released, 0 when ms passed first
      [](const CallInfo&, const StubRequest& req, std::vector<uint8_t>& out) {
        bool ok;
        uint32_t ms = ReadU32(req, 0, &ok);
        if (!ok || ms > 60000) return RPC_X_BAD_STUB_DATA;
        // The generation is read under the same lock the release takes, so a release that comes
        // before the wait starts is still seen. wait_for returns the predicate, which is true when
        // released and false on timeout.
        std::unique_lock lock(g_hold_mu);
        uint64_t gen = g_release_generation;
        ++g_held;
        bool released = g_hold_cv.wait_for(lock, std::chrono::milliseconds(ms),
                                           [&] { return g_release_generation != gen; });
        --g_held;
        PutU32(out, released ? 1 : 0);
        return RPC_S_OK;
      },
  };
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port = "0", pipe_dir = ".";
  uint16_t epm_port = 0;
  // With port "0" the listening port is read back through BoundTcpPort after Listen and printed on
  // the READY line.
  uint32_t max_calls = 2468, if_max_calls = 1234, max_request = 4u << 20, min_threads = 40;
  // Options are key/value pairs; a key with no value after it is ignored, and atoi or atol turn
  // text that is not a number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") port = v;
    else if (k == "--pipe-dir") pipe_dir = v;
    else if (k == "--epm-port") epm_port = uint16_t(std::atoi(v.c_str()));
    else if (k == "--max-calls") max_calls = uint32_t(std::atol(v.c_str()));
    else if (k == "--if-max-calls") if_max_calls = uint32_t(std::atol(v.c_str()));
    else if (k == "--max-request") max_request = uint32_t(std::atol(v.c_str()));
    else if (k == "--min-threads") min_threads = uint32_t(std::atol(v.c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the Server exists, so threads created later inherit the mask and the signals
  // stay pending for sigwait in main.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Server server;
  server.SetLogSink([](const std::string& line) { std::fprintf(stderr, "dcerpc: %s\n", line.c_str()); });
  server.SetPipeFolder(pipe_dir);
  server.SetBindAddress("127.0.0.1");
  InterfaceSpec toy = ToyInterface(if_max_calls, max_request);
  InterfaceSpec control = ControlInterface();
  uint32_t st;
  // The steps run in order and stop at the first failure, leaving that status in st. Both
  // interfaces are registered, but only the toy interface goes to the endpoint mapper.
  if ((st = server.RegisterIf(toy)) != RPC_S_OK || (st = server.RegisterIf(control)) != RPC_S_OK || (st = server.UseProtseqEp("ncacn_ip_tcp", 2468, port)) != RPC_S_OK ||
      (st = server.UseProtseqEp("ncacn_np", 2468, "\\pipe\\rpcvtk1")) != RPC_S_OK ||
      (st = server.StartEndpointMapper(epm_port)) != RPC_S_OK || (st = server.EpRegister(toy.id)) != RPC_S_OK ||
      (st = server.Listen(min_threads, max_calls)) != RPC_S_OK) {
    std::fprintf(stderr, "start-up failed: %u %s\n", st, StatusMessage(st));
    return 1;
  }
  std::printf("READY %u\n", server.BoundTcpPort());
  std::fflush(stdout);

  // Reads standard input until end of file or an error, then sends SIGTERM to this process so that
  // sigwait below returns.
  std::thread([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int sig;
  sigwait(&set, &sig);
  // Listening stops first, then WaitServerListen, and only after both is the toy interface
  // unregistered.
  server.StopListening();
  server.WaitServerListen();
  server.UnregisterIf(toy.id, true);
  std::fprintf(stderr, "dcerpc: stopped\n");
  return 0;
}
