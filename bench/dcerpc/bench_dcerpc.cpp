// Round trips and reply throughput of the DCE/RPC runtime on loopback,
// each against a plain TCP server moving the same bytes in the same run:
//   small calls, 1 and 16 connections (goal: at least 0.7 of the echo)
//   1,280,000-byte replies (goal: at least 0.5 of the plain server)
//   vtk_bench_dcerpc [seconds per measurement, default 0.5] [rounds, default 7] [rows]
// rows: any of "small1", "small16", "big" joined by commas (default: all).
// Each round measures the plain server and then the RPC server; the median
// of the rounds' ratios is printed, which keeps a busy machine's noise out
// of the figure better than one long run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dcerpc/pdu.h"
#include "dcerpc/server.h"

using namespace dcerpc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBig = 1280000;
const SyntaxId kBench{*Uuid::Parse("5a8c1e4e-2d31-4a1f-9c8e-3b2a6f0d7e21"), 1, 0};

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) throw std::runtime_error("send");
    p += k;
    n -= size_t(k);
  }
}

void RecvAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) throw std::runtime_error("recv");
    p += k;
    n -= size_t(k);
  }
}

// ---- the plain TCP server: echoes what it gets, or answers "BIG!" with kBig bytes ----
class PlainServer {
 public:
  PlainServer() : big_(kBig, 0x5a) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 64);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([this, fd] { Serve(fd); }).detach();
      }
    }).detach();
  }
  uint16_t port() const { return port_; }

 private:
  void Serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (n == 4 && std::memcmp(buf.data(), "BIG!", 4) == 0) {
        if (send(fd, big_.data(), big_.size(), MSG_NOSIGNAL) != ssize_t(big_.size())) break;
      } else if (send(fd, buf.data(), size_t(n), MSG_NOSIGNAL) != n) {
        break;
      }
    }
    close(fd);
  }
  int lfd_;
  uint16_t port_;
  std::vector<uint8_t> big_;
};

// ---- an RPC client on a raw socket ----
class RpcClient {
 public:
  explicit RpcClient(uint16_t port) : fd_(Connect(port)) {
    std::vector<uint8_t> bind;
    pdu::Writer w(&bind);
    pdu::WriteHeader(w, pdu::kBind, 3, 0, 1);
    w.U16(5840);
    w.U16(5840);
    w.U32(0);
    w.U8(1);
    w.U8(0);
    w.U16(0);
    w.U16(0);
    w.U8(1);
    w.U8(0);
    w.WriteSyntax(kBench);
    w.WriteSyntax(pdu::kNdr20);
    w.PatchU16(8, uint16_t(bind.size()));
    SendAll(fd_, bind.data(), bind.size());
    ReadPdu();
  }
  ~RpcClient() { close(fd_); }
  // Sends one request, returns the reply's stub size. The request bytes are
  // built once per stub and only the call id changes between calls.
  size_t Call(uint16_t opnum, const std::vector<uint8_t>& stub) {
    if (req_.empty() || opnum != req_opnum_ || req_.size() != 24 + stub.size()) {
      req_.clear();
      pdu::Writer w(&req_);
      pdu::WriteHeader(w, pdu::kRequest, 3, 0, 0, uint16_t(24 + stub.size()));
      w.U32(uint32_t(stub.size()));
      w.U16(0);
      w.U16(opnum);
      w.Bytes(stub);
      req_opnum_ = opnum;
    }
    uint32_t id = ++call_id_;
    std::memcpy(req_.data() + 12, &id, 4);  // little-endian host
    SendAll(fd_, req_.data(), req_.size());
    size_t total = 0;
    for (;;) {
      pdu::Header h = ReadPdu();
      if (h.ptype != pdu::kResponse) throw std::runtime_error("fault");
      total += h.frag_length - 24;
      if (h.flags & pdu::kLastFrag) return total;
    }
  }
  size_t request_size(size_t stub) const { return 24 + stub; }

 private:
  // Reads through a buffer so that a reply of many fragments costs few
  // system calls.
  pdu::Header ReadPdu() {
    Fill(16);
    pdu::Header h;
    pdu::ParseHeader({buf_.data() + pos_, 16}, &h);
    Fill(h.frag_length);
    pos_ += h.frag_length;
    return h;
  }
  void Fill(size_t need) {
    if (end_ - pos_ >= need) return;
    if (buf_.size() < 262144) buf_.resize(262144);
    if (buf_.size() - pos_ < need) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ - pos_ < need) {
      ssize_t k = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (k <= 0) throw std::runtime_error("recv");
      end_ += size_t(k);
    }
  }
  size_t pos_ = 0, end_ = 0;
  int fd_;
  uint32_t call_id_ = 1;
  std::vector<uint8_t> buf_, req_;
  uint16_t req_opnum_ = 0;
};

// What this process (client and server together) has used so far.
struct Usage {
  long sleeps = 0;      // voluntary context switches: a thread went to sleep
  long preempted = 0;   // involuntary ones
  double cpu_us = 0;    // user and system CPU time
};

Usage ProcessUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  return {u.ru_nvcsw, u.ru_nivcsw, us(u.ru_utime) + us(u.ru_stime)};
}

struct Measure {
  double rate = 0;       // operations per second
  double switches = 0;   // context switches per operation, client and server together
  double sleeps = 0;     // of those, the voluntary ones
  double cpu_us = 0;     // CPU time per operation, client and server together
};

// Runs body on `conns` threads for `seconds`.
Measure Rate(int conns, double seconds, const std::function<std::function<void()>()>& make) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ops{0};
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < conns; ++i) bodies.push_back(make());
  Usage u0 = ProcessUsage();
  auto start = Clock::now();
  for (int i = 0; i < conns; ++i)
    threads.emplace_back([&, i] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        bodies[i]();
        ++n;
      }
      ops += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Usage u1 = ProcessUsage();
  double n = ops ? double(ops) : 1;
  return {double(ops) / elapsed, double(u1.sleeps - u0.sleeps + u1.preempted - u0.preempted) / n,
          double(u1.sleeps - u0.sleeps) / n, (u1.cpu_us - u0.cpu_us) / n};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::atof(argv[1]) <= 0)) {
    std::printf("usage: %s [seconds per round (0.5)] [rounds (7)] [only: small1,small16,big]\n", argv[0]);
    return argc > 1 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::string only = argc > 3 ? argv[3] : "";
  std::vector<uint8_t> big(kBig, 0x5a);

  Server server;
  server.SetBindAddress("127.0.0.1");
  InterfaceSpec spec;
  spec.id = kBench;
  spec.name = "Bench";
  spec.procedures = {
      [](const CallInfo&, const StubRequest& r, std::vector<uint8_t>& out) {
        out.assign(r.data.begin(), r.data.end());
        return RPC_S_OK;
      },
      [&big](const CallInfo&, const StubRequest&, std::vector<uint8_t>& out) {
        out = big;
        return RPC_S_OK;
      },
  };
  server.RegisterIf(spec);
  uint16_t port = 0;
  for (uint16_t p = 41000; p < 42000 && !port; ++p)
    if (server.UseProtseqEp("ncacn_ip_tcp", 2468, std::to_string(p)) == RPC_S_OK) port = p;
  if (!port || server.Listen(40, 2468) != RPC_S_OK) {
    std::fprintf(stderr, "cannot start the RPC server\n");
    return 1;
  }
  PlainServer plain;

  std::vector<uint8_t> small(64, 0x11);
  auto rpc_small = [&] {
    auto c = std::make_shared<RpcClient>(port);
    return std::function<void()>([c, &small] { c->Call(0, small); });
  };
  auto echo_small = [&] {
    int fd = Connect(plain.port());
    auto buf = std::make_shared<std::vector<uint8_t>>(24 + small.size(), 0x11);
    auto fdp = std::shared_ptr<int>(new int(fd), [](int* p) { close(*p); delete p; });
    return std::function<void()>([fdp, buf] {
      SendAll(*fdp, buf->data(), buf->size());
      RecvAll(*fdp, buf->data(), buf->size());
    });
  };
  auto rpc_big = [&] {
    auto c = std::make_shared<RpcClient>(port);
    return std::function<void()>([c] { c->Call(1, {}); });
  };
  auto plain_big = [&] {
    int fd = Connect(plain.port());
    auto buf = std::make_shared<std::vector<uint8_t>>(kBig);
    auto fdp = std::shared_ptr<int>(new int(fd), [](int* p) { close(*p); delete p; });
    return std::function<void()>([fdp, buf] {
      SendAll(*fdp, reinterpret_cast<const uint8_t*>("BIG!"), 4);
      RecvAll(*fdp, buf->data(), buf->size());
    });
  };

  struct Row {
    const char* key;
    const char* name;
    int conns;
    std::function<std::function<void()>()> rpc, base;
    double goal;
    double per_op_bytes;
  } rows[] = {{"small1", "small calls, 1 connection", 1, rpc_small, echo_small, 0.7, 0},
              {"small16", "small calls, 16 connections", 16, rpc_small, echo_small, 0.7, 0},
              {"big", "1,280,000-byte replies", 1, rpc_big, plain_big, 0.5, double(kBig)}};
  for (const auto& r : rows) {
    if (!only.empty() && ("," + only + ",").find(std::string(",") + r.key + ",") == std::string::npos) continue;
    std::vector<double> ratios, bases, rpcs, base_cs, rpc_cs, base_sl, rpc_sl, base_cpu, rpc_cpu;
    for (int i = 0; i < rounds; ++i) {
      Measure base = Rate(r.conns, seconds, r.base);
      Measure rpc = Rate(r.conns, seconds, r.rpc);
      bases.push_back(base.rate);
      rpcs.push_back(rpc.rate);
      base_cs.push_back(base.switches);
      rpc_cs.push_back(rpc.switches);
      base_sl.push_back(base.sleeps);
      base_cpu.push_back(base.cpu_us);
      rpc_cpu.push_back(rpc.cpu_us);
      rpc_sl.push_back(rpc.sleeps);
      ratios.push_back(rpc.rate / base.rate);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double base = median(bases), rpc = median(rpcs), ratio = median(ratios);
    double lo = *std::min_element(ratios.begin(), ratios.end());
    double hi = *std::max_element(ratios.begin(), ratios.end());
    if (r.per_op_bytes > 0) {
      std::printf("%-28s rpc %8.1f MB/s      plain tcp %8.1f MB/s          ratio %.2f [%.2f-%.2f] (goal %.1f)\n",
                  r.name, rpc * r.per_op_bytes / 1e6, base * r.per_op_bytes / 1e6, ratio, lo, hi, r.goal);
    } else {
      std::printf("%-28s rpc %8.0f calls/s  tcp echo %8.0f round trips/s  ratio %.2f [%.2f-%.2f] (goal %.1f)\n",
                  r.name, rpc, base, ratio, lo, hi, r.goal);
    }
    std::printf("%-28s per operation: rpc %.1f us CPU, %.2f context switches (%.2f asleep); "
                "plain %.1f us CPU, %.2f (%.2f)\n",
                "", median(rpc_cpu), median(rpc_cs), median(rpc_sl), median(base_cpu), median(base_cs),
                median(base_sl));
    std::fflush(stdout);
  }
  server.StopListening();
  server.WaitServerListen();
  return 0;
}
