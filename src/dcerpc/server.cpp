// Transports and dispatch: one epoll I/O thread reads and writes every
// connection; complete calls run on call threads, which send their replies
// straight to the socket when nothing else is queued on it.
//
// A reply leaves as gather writes: the fragment headers are written into one
// small buffer and each fragment is sent as its header followed by a slice of
// the procedure's own output, which is never copied. Only what the socket
// does not take at once is queued (the buffers move into the queue, the bytes
// stay where they are) and written later by the I/O thread.
#include "dcerpc/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "dcerpc/association.h"
#include "dcerpc/call_pool.h"
#include "dcerpc/epm.h"
#include "dcerpc/pdu.h"

namespace dcerpc {

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// Once a connection has more than 4 MiB queued, UpdateEventsLocked drops EPOLLIN. A peer that
// keeps sending requests but does not read replies then adds no more work until its queue drains.
constexpr size_t kPauseReadingAbove = 4u << 20;  // queued output per connection
// A single sendmsg takes at most this many iovecs. SendIov and FlushLocked both cut longer lists
// at this size.
constexpr size_t kMaxIov = 1024;                  // UIO_MAXIOV
// RunCall frees a thread's reply iovecs above this count, and header buffers above half this many
// headers.
constexpr size_t kKeepIov = 64;                   // reply layout a call thread keeps between calls

// Bytes on their way out: iov points into head and body, which this object
// owns (moving the vectors keeps their bytes in place).
struct OutMsg {
  std::vector<uint8_t> head;
  std::vector<uint8_t> body;
  std::vector<iovec> iov;
  // Entries before next are fully sent. The entry at next may have been shortened by a partial
  // send.
  size_t next = 0;  // first iovec not completely sent
};

// Drops up to n sent bytes from the front of iov[*first..count); returns
// what is left of n once those entries are all sent.
size_t AdvanceIov(iovec* iov, size_t count, size_t* first, size_t n) {
  // For example, with entry lengths 24, 1472, 24, 56 and n = 1500, the first two entries are
  // consumed (leaving 4) and the third becomes 20 bytes starting 4 bytes in. The function returns
  // 0 with *first = 2.
  while (*first < count) {
    iovec& v = iov[*first];
    if (n < v.iov_len) {
      v.iov_base = static_cast<uint8_t*>(v.iov_base) + n;
      v.iov_len -= n;
      return 0;
    }
    n -= v.iov_len;
    v.iov_len = 0;
    ++*first;
  }
  // The result is nonzero only when n exceeds all remaining entries. FlushLocked hands that
  // remainder to the next queued message.
  return n;
}

// Non-blocking gather write of at most kMaxIov entries. Returns the bytes
// written, 0 when the socket would block, -1 on an error.
ssize_t SendIov(int fd, const iovec* iov, size_t count) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(iov);
  // Entries beyond kMaxIov are simply not offered. The caller sees fewer bytes written and sends
  // the rest on a later call.
  m.msg_iovlen = std::min(count, kMaxIov);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT
    // keeps the call non-blocking.
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// A reply built on a call thread; its buffers keep their capacity from call
// to call unless they had to be queued.
struct ReplyBuffers {
  std::vector<uint8_t> head;
  std::vector<iovec> iov;
};

std::atomic<uint32_t> g_next_call_handle{0};

uint32_t NextCallHandle() {
  uint32_t h;
  // After the counter wraps, 0 is skipped, so a call handle is never 0.
  do h = g_next_call_handle.fetch_add(1) + 1; while (h == 0);
  return h;
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The result is empty when getpeername fails. A family other than IPv4 or IPv6 also leaves buf
  // empty.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // The dual-stack IPv6 listener reports IPv4 clients as mapped addresses; these are shown in
    // dotted IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, a6->sin6_addr.s6_addr + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

bool IEquals(std::string_view a, std::string_view b) {
  // This is an ASCII case-insensitive comparison, used for pipe names; strings of different
  // lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

struct Server::Impl {
  struct Conn;

  struct Listener {
    int fd = -1;
    bool main = true;          // false: the endpoint mapper
    std::string protseq;       // "ncacn_ip_tcp" / "ncacn_np"
    std::string endpoint;      // "34346" / "\pipe\rpcvtk1"
    std::string secondary;     // bind_ack's port address
    std::string path;          // Unix socket file
    uint16_t port = 0;
    // Every connection accepted on this listener gets this table.
    std::shared_ptr<InterfaceTable> table;
    // True once the fd is registered with epoll and entered in listener_by_fd.
    bool polled = false;
  };

  struct Conn {
    int fd = -1;
    Listener* listener = nullptr;  // valid while the connection lives (listeners outlive conns)
    std::string protseq, endpoint, peer;
    // Copied from the listener; BeginDrain uses it to skip endpoint mapper connections.
    bool main = true;
    Association assoc;
    // Guarded by mu.
    std::mutex mu;
    std::deque<OutMsg> outq;
    size_t out_bytes = 0;
    bool closed = false;
    // Set by BeginDrain. The connection then closes once no call is in flight and nothing is
    // queued.
    bool draining = false;
    bool reading_paused = false;
    // Holds the epoll mask last set, so epoll_ctl is only called when the wanted mask changes.
    uint32_t events = 0;
    // Counts calls handed to a call thread and not yet finished; FinishedLocked needs it to be 0.
    uint32_t in_flight = 0;
    std::vector<uint32_t> running;   // call ids on call threads (few)
    std::vector<uint32_t> orphaned;  // of those, the ones whose replies are dropped

    Conn(std::shared_ptr<const InterfaceTable> t, AssociationLimits l, std::string sec)
        : assoc(std::move(t), l, std::move(sec)) {}
    size_t pending() const { return out_bytes; }
  };

  // A call on its way to a call thread.
  struct Job {
    std::shared_ptr<Conn> conn;
    PendingCall call;
  };

  Impl() {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    // The eventfd is non-blocking, so the read in Loop never stalls when several posts were
    // coalesced.
    evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Tag 0 is the eventfd. Listeners are tagged fd << 1 | 1 and connections fd << 1, so Loop can
    // tell the three apart from the tag alone.
    ev.data.u64 = 0;
    epoll_ctl(epfd, EPOLL_CTL_ADD, evfd, &ev);
    // The I/O thread runs from construction on, before any endpoint exists.
    io = std::thread([this] { Loop(); });
  }

  ~Impl() {
    // A null task sets stop_loop, and the loop returns after running whatever tasks were queued
    // before it.
    Post(nullptr);  // stop the loop
    io.join();
    // This runs after the I/O thread has exited, so conns and the listeners are no longer touched
    // by it.
    for (auto& [fd, c] : conns) ::close(fd);
    for (auto& l : listeners) CloseListener(*l);
    if (epm_listener) CloseListener(*epm_listener);
    ::close(evfd);
    ::close(epfd);
    pool.Shutdown();
  }

  // ---- logging ----
  void Log(const std::string& line) {
    std::lock_guard lock(sink_mu);
    // The sink is called under sink_mu, so lines from different threads never interleave and
    // SetLogSink cannot swap the sink during a call.
    if (sink) sink(line);
  }

  // ---- the I/O thread ----
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(tasks_mu);
      // A null task only marks the stop, it is not queued.
      if (task) tasks.push_back(std::move(task));
      else stop_loop = true;
    }
    uint64_t one = 1;
    // Each write adds to the eventfd counter. One read in Loop clears it however many posts came,
    // and tasks holds all of them.
    [[maybe_unused]] ssize_t n = ::write(evfd, &one, sizeof one);
  }

  void Loop() {
    epoll_event events[64];
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
      int n = epoll_wait(epfd, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        Log("epoll_wait failed: " + std::string(strerror(errno)));
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == 0) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(evfd, &v, sizeof v);
          std::vector<std::function<void()>> run;
          bool stop;
          {
            std::lock_guard lock(tasks_mu);
            // Tasks run after tasks_mu is released, so a task may itself Post. The new task then
            // runs on a later wakeup.
            run.swap(tasks);
            stop = stop_loop;
          }
          for (auto& t : run) t();
          // The loop stops only after the tasks queued together with the stop have run.
          if (stop) return;
          continue;
        }
        int fd = int(tag >> 1);
        if (tag & 1) {
          auto it = listener_by_fd.find(fd);
          if (it != listener_by_fd.end()) Accept(*it->second);
          continue;
        }
        auto it = conns.find(fd);
        if (it == conns.end()) continue;
        auto c = it->second;
        // An error or hangup with no readable data closes the connection at once. When EPOLLIN is
        // also set, OnReadable runs and sees the end of stream or the recv error itself.
        if (events[i].events & (EPOLLERR | EPOLLHUP) && !(events[i].events & EPOLLIN)) {
          CloseConn(c, "");
          continue;
        }
        // Writes are handled before reads in the same wakeup.
        if (events[i].events & EPOLLOUT) OnWritable(c);
        if (events[i].events & EPOLLIN) OnReadable(c, buf);
      }
      // Connections closed during this batch are released only here, once no handler in the batch
      // still holds a reference to them.
      graveyard.clear();
    }
  }

  void PollListener(Listener& l) {
    // Repeated calls do nothing, so Listen and UseProtseqEp may both ask for the same listener.
    if (l.polled || l.fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (uint64_t(l.fd) << 1) | 1;
    epoll_ctl(epfd, EPOLL_CTL_ADD, l.fd, &ev);
    listener_by_fd[l.fd] = &l;
    l.polled = true;
  }

  void CloseListener(Listener& l) {
    if (l.fd < 0) return;
    if (l.polled) epoll_ctl(epfd, EPOLL_CTL_DEL, l.fd, nullptr);
    listener_by_fd.erase(l.fd);
    ::close(l.fd);
    l.fd = -1;
    l.polled = false;
    // A pipe listener's socket file is removed together with the socket.
    if (!l.path.empty()) ::unlink(l.path.c_str());
  }

  void Accept(Listener& l) {
    // At most 64 accepts are done per wakeup. The epoll registration is level-triggered, so a
    // backlog still pending wakes the loop again.
    for (int i = 0; i < 64; ++i) {
      int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Would-block, interrupted and aborted accepts end the batch without a log line.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          Log("accept on " + l.protseq + " " + l.endpoint + " failed: " + strerror(errno));
        return;
      }
      if (l.protseq == "ncacn_ip_tcp") {
        int one = 1;
        // Reply fragments are written as soon as they are ready instead of being held back to be
        // coalesced.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      auto c = std::make_shared<Conn>(l.table, limits, l.secondary);
      c->fd = fd;
      c->listener = &l;
      c->protseq = l.protseq;
      c->endpoint = l.endpoint;
      c->main = l.main;
      if (l.protseq == "ncacn_ip_tcp") c->peer = PeerAddress(fd);
      // A new connection waits for input only; EPOLLOUT is added by UpdateEventsLocked once output
      // is queued.
      c->events = EPOLLIN;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = uint64_t(fd) << 1;
      epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
      conns[fd] = std::move(c);
    }
  }

  // With c->mu held: ask epoll for what the connection now needs.
  void UpdateEventsLocked(Conn& c) {
    if (c.closed) return;
    // For example, with 5 MiB queued the mask becomes EPOLLOUT alone. After flushing down to 1 MiB
    // it is EPOLLIN | EPOLLOUT, and with nothing queued it is EPOLLIN.
    c.reading_paused = c.pending() > kPauseReadingAbove;
    uint32_t want = (c.reading_paused ? 0u : uint32_t(EPOLLIN)) | (c.pending() ? uint32_t(EPOLLOUT) : 0u);
    if (want == c.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = uint64_t(c.fd) << 1;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = want;
  }

  // With c->mu held: sends iov[0..count) now as far as the socket takes it
  // and queues the rest, taking head and body (which iov points into) along.
  // False on a send error (the connection must close).
  bool SendLocked(Conn& c, iovec* iov, size_t count, std::vector<uint8_t>* head, std::vector<uint8_t>* body) {
    if (c.closed) return false;
    // Leading empty entries are skipped; a reply made only of empty entries counts as sent.
    size_t first = 0;
    while (first < count && iov[first].iov_len == 0) ++first;
    if (first == count) return true;
    // The socket is written directly only when nothing is queued. A reply behind queued output
    // goes to the back of the queue whole, which keeps the byte order on the socket.
    if (c.outq.empty()) {
      while (first < count) {
        ssize_t n = SendIov(c.fd, iov + first, count - first);
        if (n < 0) return false;
        // The socket would block, so the unsent tail is queued below.
        if (n == 0) break;
        AdvanceIov(iov, count, &first, size_t(n));
      }
      if (first == count) return true;
    }
    // Only the unsent iovecs are copied. head and body move in with them, so those iovecs still
    // point at live bytes.
    OutMsg& m = c.outq.emplace_back();
    if (head) m.head = std::move(*head);
    if (body) m.body = std::move(*body);
    m.iov.assign(iov + first, iov + count);
    for (const auto& v : m.iov) c.out_bytes += v.iov_len;
    // This turns on EPOLLOUT and may pause reading if the queue now exceeds kPauseReadingAbove.
    UpdateEventsLocked(c);
    return true;
  }

  bool SendLocked(Conn& c, std::vector<uint8_t>&& bytes) {
    if (c.closed) return false;
    if (bytes.empty()) return true;
    iovec v{bytes.data(), bytes.size()};
    // The single iovec points into bytes, which the general SendLocked moves into the queue if any
    // of it is left unsent.
    return SendLocked(c, &v, 1, &bytes, nullptr);
  }

  // With c->mu held: writes queued output until the socket would block.
  bool FlushLocked(Conn& c) {
    iovec v[kMaxIov];
    while (!c.outq.empty()) {
      size_t n = 0;
      for (auto& m : c.outq) {
        // Entries are gathered across queued messages, each from its own next, until kMaxIov
        // entries are collected.
        for (size_t i = m.next; i < m.iov.size() && n < kMaxIov; ++i) v[n++] = m.iov[i];
        if (n == kMaxIov) break;
      }
      ssize_t k = SendIov(c.fd, v, n);
      if (k < 0) return false;
      // The socket would block. The remaining queue keeps EPOLLOUT set through the caller's
      // UpdateEventsLocked.
      if (k == 0) break;
      c.out_bytes -= size_t(k);
      size_t left = size_t(k);
      while (!c.outq.empty()) {
        OutMsg& m = c.outq.front();
        // Fully sent messages are popped and the leftover count carries into the next message. The
        // walk stops at the first message with entries still unsent.
        left = AdvanceIov(m.iov.data(), m.iov.size(), &m.next, left);
        if (m.next < m.iov.size()) break;
        c.outq.pop_front();
      }
    }
    return true;
  }

  bool FinishedLocked(const Conn& c) const { return c.draining && c.in_flight == 0 && c.pending() == 0; }

  void OnWritable(const std::shared_ptr<Conn>& c) {
    bool failed = false, finished = false;
    {
      std::lock_guard lock(c->mu);
      if (c->closed) return;
      failed = !FlushLocked(*c);
      UpdateEventsLocked(*c);
      finished = FinishedLocked(*c);
    }
    // CloseConn is called after the lock is released because it locks c->mu itself.
    if (failed) CloseConn(c, "send failed");
    else if (finished) CloseConn(c, "");
  }

  void OnReadable(const std::shared_ptr<Conn>& c, std::vector<uint8_t>& buf) {
    // At most 16 reads are done per wakeup so one busy connection cannot hold the loop;
    // level-triggered epoll reports any data left.
    for (int round = 0; round < 16; ++round) {
      {
        std::lock_guard lock(c->mu);
        // Checked under mu because call threads change reading_paused when they queue replies.
        if (c->closed || c->reading_paused) return;
      }
      ssize_t n = ::recv(c->fd, buf.data(), buf.size(), 0);
      if (n == 0) return CloseConn(c, "");
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return CloseConn(c, std::string("receive failed: ") + strerror(errno));
      }
      AssociationOutput out;
      c->assoc.Consume({buf.data(), size_t(n)}, &out);
      Handle(c, out);
      // A short read means the socket had nothing more at that moment.
      if (size_t(n) < buf.size()) return;
    }
  }

  void Handle(const std::shared_ptr<Conn>& c, AssociationOutput& out) {
    for (auto& line : out.log) Log(LinePrefix(*c) + line);
    bool failed = false;
    // mu is taken only when there are bytes to send or orphaned ids to record.
    if (!out.bytes.empty() || !out.orphaned.empty()) {
      std::lock_guard lock(c->mu);
      if (!SendLocked(*c, std::move(out.bytes))) failed = true;
      // An id is recorded only while its call is still running. RunCall then drops that call's
      // reply instead of sending it.
      for (uint32_t id : out.orphaned)
        if (std::find(c->running.begin(), c->running.end(), id) != c->running.end()) c->orphaned.push_back(id);
    }
    if (failed) return CloseConn(c, "send failed");
    // Calls are dispatched after the association's own bytes are queued, so those bytes go out
    // ahead of any reply from these calls.
    for (auto& call : out.calls) Dispatch(c, std::move(call));
    if (out.close) CloseConn(c, "");
  }

  std::string LinePrefix(const Conn& c) const {
    // For a pipe, which has no peer address, the prefix looks like "ncacn_np \pipe\rpcvtk1: ".
    return c.protseq + (c.peer.empty() ? "" : " " + c.peer) + " " + c.endpoint + ": ";
  }

  void CloseConn(const std::shared_ptr<Conn>& c, const std::string& why) {
    {
      std::lock_guard lock(c->mu);
      // A second close is ignored, so the I/O thread and a call thread's posted close cannot both
      // act.
      if (c->closed) return;
      c->closed = true;
      epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
      ::close(c->fd);
      // Queued output is dropped with the socket, and out_bytes is reset to match.
      c->outq.clear();
      c->out_bytes = 0;
    }
    if (!why.empty()) Log(LinePrefix(*c) + "connection closed: " + why);
    // conns belongs to the I/O thread, which is why RunCall reaches this function through Post.
    conns.erase(c->fd);
    graveyard.push_back(c);
  }

  // I/O thread.
  void SendFault(const std::shared_ptr<Conn>& c, const PendingCall& call, uint32_t status) {
    std::vector<uint8_t> bytes;
    // These faults are sent before the procedure runs, hence did_not_execute.
    pdu::EncodeFault(&bytes, call.vers_minor, call.call_id, call.context_id, status, true);
    bool ok;
    {
      std::lock_guard lock(c->mu);
      ok = SendLocked(*c, std::move(bytes));
    }
    if (!ok) CloseConn(c, "send failed");
  }

  // I/O thread: admit a call and hand it to a call thread.
  void Dispatch(const std::shared_ptr<Conn>& c, PendingCall&& call) {
    auto iface = call.iface;
    // A call may still name an interface whose table entry is no longer live.
    if (!iface->live) return SendFault(c, call, RPC_S_UNKNOWN_IF);
    if (!c->main) {
      // Endpoint mapper calls are short and never block: run them here.
      ReplyBuffers rb;
      // Endpoint mapper replies are sent at once on the I/O thread; a send failure here does not
      // close the connection.
      std::vector<uint8_t> body;
      RunProcedure(*c, call, &rb, &body);
      std::lock_guard lock(c->mu);
      SendLocked(*c, rb.iov.data(), rb.iov.size(), &rb.head, &body);
      return;
    }
    {
      std::lock_guard lock(calls_mu);
      // Once StopListening has run, new calls on main connections are refused as too busy.
      if (!listening) {
        return SendFault(c, call, RPC_S_SERVER_TOO_BUSY);
      }
      // Both the server-wide limit and the interface's own limit apply. For example, with
      // max_calls 4 and 4 calls active, a fifth is refused even if its interface is idle.
      if (active >= max_calls || iface->active >= iface->spec.max_calls) {
        // The counts are copied under the lock so the log line shows what caused the refusal.
        uint32_t a = active, ia = iface->active;
        SendFault(c, call, RPC_S_SERVER_TOO_BUSY);
        Log(LinePrefix(*c) + "call refused, server too busy (" + std::to_string(a) + " calls, " +
            std::to_string(ia) + " of " + iface->spec.name + ")");
        return;
      }
      // active is only raised under calls_mu, so the checks above and these increments are atomic
      // together.
      ++active;
      ++iface->active;
    }
    {
      std::lock_guard lock(c->mu);
      // in_flight is raised before the job leaves, so a draining connection cannot be closed while
      // its call runs.
      ++c->in_flight;
      c->running.push_back(call.call_id);
    }
    // RunCall takes ownership of the job and deletes it; if Submit fails, it is deleted here
    // instead.
    auto* job = new Job{c, std::move(call)};
    // Two pointers: the task fits in std::function without an allocation.
    if (!pool.Submit([this, job] { RunCall(job); })) {
      Log("no call thread could be started");
      // Undoes every count raised above before the fault is sent.
      CallEnded(*iface);
      {
        std::lock_guard lock(c->mu);
        EraseRunning(*c, job->call.call_id);
        --c->in_flight;
      }
      SendFault(c, job->call, RPC_S_SERVER_TOO_BUSY);
      delete job;
    }
  }

  static void EraseRunning(Conn& c, uint32_t call_id) {
    auto it = std::find(c.running.begin(), c.running.end(), call_id);
    if (it != c.running.end()) c.running.erase(it);
  }

  // With c.mu held: true when the call's reply must be dropped.
  static bool TakeOrphaned(Conn& c, uint32_t call_id) {
    if (c.orphaned.empty()) return false;
    // The lists hold only this connection's running calls, so linear search is enough.
    auto it = std::find(c.orphaned.begin(), c.orphaned.end(), call_id);
    if (it == c.orphaned.end()) return false;
    c.orphaned.erase(it);
    return true;
  }

  // Runs the procedure and lays out its reply: rb->head gets the fragment
  // headers (or a whole fault PDU), *body the procedure's output, rb->iov
  // the fragments in order.
  void RunProcedure(const Conn& c, const PendingCall& call, ReplyBuffers* rb, std::vector<uint8_t>* body) {
    CallInfo info;
    info.call_handle = NextCallHandle();
    info.protseq = c.protseq;
    info.network_address = c.peer;
    info.endpoint = c.endpoint;
    info.opnum = call.opnum;
    StubRequest req{call.stub, call.little_endian, call.ascii};
    body->clear();
    uint32_t status;
    try {
      // The procedure table is indexed by opnum. Any exception becomes a fault status instead of
      // leaving the thread.
      status = call.iface->spec.procedures[call.opnum](info, req, *body);
    } catch (const std::bad_alloc&) {
      status = RPC_S_OUT_OF_MEMORY;
    } catch (...) {
      status = RPC_S_CALL_FAILED;
    }
    rb->head.clear();
    rb->iov.clear();
    // On a fault, whatever output the procedure produced is discarded, and the reply is one fault
    // PDU in head.
    if (status != RPC_S_OK) {
      body->clear();
      pdu::EncodeFault(&rb->head, call.vers_minor, call.call_id, call.context_id, status, false);
      rb->iov.push_back({rb->head.data(), rb->head.size()});
      return;
    }
    // Fragments are sized by the peer's max_xmit carried with the call.
    size_t nfrag = pdu::ResponseFragments(body->size(), call.max_xmit);
    size_t per = pdu::ResponseStubPerFragment(call.max_xmit);
    rb->head.resize(nfrag * pdu::kResponseHeaderSize);
    pdu::EncodeResponseHeaders(rb->head.data(), call.vers_minor, call.call_id, call.context_id, body->size(),
                               call.max_xmit);
    rb->iov.reserve(2 * nfrag);
    for (size_t f = 0; f < nfrag; ++f) {
      rb->iov.push_back({rb->head.data() + f * pdu::kResponseHeaderSize, pdu::kResponseHeaderSize});
      size_t off = f * per;
      size_t n = std::min(per, body->size() - off);
      // Empty slices are left out, so an empty reply is a single header entry.
      if (n) rb->iov.push_back({body->data() + off, n});
    }
  }

  // Call thread.
  void RunCall(Job* job) {
    // Each call thread keeps its own buffers, so their capacity is reused from call to call.
    thread_local ReplyBuffers rb;
    std::shared_ptr<Conn> c = std::move(job->conn);
    PendingCall call = std::move(job->call);
    delete job;
    std::vector<uint8_t> body;
    RunProcedure(*c, call, &rb, &body);
    // The request bytes are released before the reply is sent.
    call.stub = {};  // the request's bytes are done with
    // What is left does not block: this thread may be handed the next call
    // now, and takes it once the reply is on its way.
    CallPool::TaskEnding();
    bool failed = false, finished = false;
    {
      std::lock_guard lock(c->mu);
      EraseRunning(*c, call.call_id);
      --c->in_flight;
      // For an orphaned or closed connection the reply is dropped, but the counts above are still
      // lowered.
      if (!TakeOrphaned(*c, call.call_id) && !c->closed)
        failed = !SendLocked(*c, rb.iov.data(), rb.iov.size(), &rb.head, &body);
      // A connection already closed elsewhere is not closed again.
      finished = FinishedLocked(*c) && !c->closed;
    }
    // CloseConn must run on the I/O thread because it edits conns. The captured shared_ptr keeps
    // the connection alive until the task runs.
    if (failed || finished) Post([this, c, failed] { CloseConn(c, failed ? "send failed" : ""); });
    // A thread keeps the layout of an ordinary reply, not of the biggest.
    if (rb.iov.capacity() > kKeepIov) rb.iov = {};
    // The head limit is 32 headers of 24 bytes, 768 bytes.
    if (rb.head.capacity() > kKeepIov / 2 * pdu::kResponseHeaderSize) rb.head = {};
    // CallEnded comes last, so a waiter that sees active reach 0 knows this reply is already sent
    // or queued.
    CallEnded(*call.iface);
  }

  // A call has finished: its counts drop without a lock, and only when some
  // thread waits on them is it told.
  void CallEnded(IfEntry& iface) {
    // The counts are lowered without calls_mu; only raising them needs the lock.
    active.fetch_sub(1);
    iface.active.fetch_sub(1);
    // The empty lock_guard orders this notify after any waiter that checked its predicate under
    // calls_mu. Such a waiter is then already inside wait and cannot miss the notify.
    if (calls_waiters.load() > 0) {
      { std::lock_guard lock(calls_mu); }
      calls_cv.notify_all();
    }
  }

  // Waits on calls_cv with calls_mu held by lock until pred holds.
  template <class Pred>
  void WaitCalls(std::unique_lock<std::mutex>& lock, Pred pred) {
    // The waiter count lets CallEnded skip the lock and notify when nobody waits.
    calls_waiters.fetch_add(1);
    calls_cv.wait(lock, pred);
    calls_waiters.fetch_sub(1);
  }

  // I/O thread: stop accepting, let the calls in progress finish.
  void BeginDrain() {
    // Only main listeners close; the endpoint mapper keeps accepting.
    for (auto& l : listeners) CloseListener(*l);
    std::vector<std::shared_ptr<Conn>> done;
    for (auto& [fd, c] : conns) {
      // Endpoint mapper connections are not drained.
      if (!c->main) continue;
      std::lock_guard lock(c->mu);
      c->draining = true;
      // Finished connections are collected and closed after the loop, because CloseConn locks mu
      // and erases from conns.
      if (FinishedLocked(*c)) done.push_back(c);
    }
    for (auto& c : done) CloseConn(c, "");
  }

  size_t MainConnCount() {
    size_t n = 0;
    for (auto& [fd, c] : conns) n += c->main ? 1 : 0;
    return n;
  }

  // ---- endpoints ----
  uint32_t OpenTcp(Listener& l, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family;
    // With no bind address the socket is a dual-stack IPv6 wildcard, so one listener serves IPv4
    // and IPv6.
    if (bind_address.empty()) {
      family = AF_INET6;
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_any;
      a6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      addrinfo hints{}, *res = nullptr;
      // Only numeric addresses are accepted; host names are not resolved.
      hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
      hints.ai_socktype = SOCK_STREAM;
      if (getaddrinfo(bind_address.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return RPC_S_CANT_CREATE_ENDPOINT;
      // Only the first result is used.
      std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
      len = res->ai_addrlen;
      family = res->ai_family;
      freeaddrinfo(res);
    }
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The IPv4 fallback applies only to the default wildcard, never to an explicit bind address.
    if (fd < 0 && family == AF_INET6 && bind_address.empty()) {
      // No IPv6 on this machine: all IPv4 addresses.
      family = AF_INET;
      ss = {};
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
      a4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
      fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) return RPC_S_CANT_CREATE_ENDPOINT;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPV6_V6ONLY is turned off so the wildcard listener also takes IPv4 clients.
    if (family == AF_INET6 && bind_address.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int e = errno;
      ::close(fd);
      // A port already bound elsewhere is reported as a duplicate endpoint rather than a generic
      // failure.
      return e == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      return RPC_S_CANT_CREATE_ENDPOINT;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    // The port is read back from the socket instead of taken from the argument.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    l.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    l.fd = fd;
    return RPC_S_OK;
  }

  uint32_t OpenPipe(Listener& l, const std::string& name) {
    // Pipe sockets live in pipe_folder, or the working directory when none is set. The mkdir
    // result is ignored, so an existing folder is fine and other failures surface at bind.
    std::string folder = pipe_folder.empty() ? "." : pipe_folder;
    ::mkdir(folder.c_str(), 0755);
    l.path = folder + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The test uses >= so sun_path keeps room for the terminator copied below.
    if (l.path.size() >= sizeof addr.sun_path) {
      l.path.clear();
      return RPC_S_CANT_CREATE_ENDPOINT;
    }
    std::memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
    struct stat st;
    if (::lstat(l.path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        l.path.clear();
        return RPC_S_CANT_CREATE_ENDPOINT;
      }
      // A socket file left by a server that is gone is replaced; one that a
      // live server answers on is not ours to take.
      int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Connecting to the file tells a live server from a stale socket file; only a refused
      // connection lets the file be replaced.
      bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (probe >= 0) ::close(probe);
      if (alive) {
        l.path.clear();
        return RPC_S_DUPLICATE_ENDPOINT;
      }
      ::unlink(l.path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      l.path.clear();
      return RPC_S_CANT_CREATE_ENDPOINT;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      int e = errno;
      ::close(fd);
      l.path.clear();
      return e == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
    }
    // Like a pipe without a security descriptor: any local user may connect.
    ::chmod(l.path.c_str(), 0666);
    // The listener is not polled yet; PollListener does that once listening starts.
    l.fd = fd;
    return RPC_S_OK;
  }

  epm::View EpmView() {
    epm::View v;
    std::lock_guard lock(state_mu);
    // The view is a snapshot taken under state_mu, so later registrations do not change an answer
    // in progress.
    v.interfaces = ep_registered;
    for (auto& l : listeners) {
      if (l->fd < 0) continue;
      // The first open TCP listener supplies the port; the endpoint mapper's own listener is not
      // in listeners.
      if (l->protseq == "ncacn_ip_tcp" && !v.tcp_port) v.tcp_port = l->port;
      // The pipe's secondary address has the form "\PIPE\name".
      if (l->protseq == "ncacn_np" && v.pipe.empty()) v.pipe = l->secondary;
    }
    in_addr a{};
    // ipv4 is set only when the bind address is a numeric IPv4 address; otherwise it stays 0.
    if (!bind_address.empty() && inet_pton(AF_INET, bind_address.c_str(), &a) == 1) v.ipv4 = ntohl(a.s_addr);
    v.host = HostName();
    return v;
  }

  static std::string HostName() {
    char h[256] = "";
    // One byte is held back so the name stays terminated even when gethostname truncates it.
    gethostname(h, sizeof h - 1);
    return h;
  }

  // ---- state ----
  std::mutex sink_mu;
  LogSink sink;
  std::string pipe_folder;
  std::string bind_address;
  AssociationLimits limits;
  std::shared_ptr<InterfaceTable> table = std::make_shared<InterfaceTable>();

  std::mutex state_mu;  // listeners (the vector), ep_registered
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<Listener> epm_listener;
  std::vector<SyntaxId> ep_registered;

  std::mutex calls_mu;
  std::condition_variable calls_cv;
  std::atomic<uint32_t> active{0};   // admitted calls; raised under calls_mu only
  // Counts threads inside WaitCalls; CallEnded reads it to decide whether to notify.
  std::atomic<uint32_t> calls_waiters{0};
  // Set by Listen, at least 1.
  uint32_t max_calls = 0;
  bool listening = false;
  // Lets WaitServerListen tell "never started" from "stopped".
  bool ever_listened = false;

  CallPool pool;

  int epfd = -1, evfd = -1;
  std::thread io;
  std::mutex tasks_mu;
  std::vector<std::function<void()>> tasks;
  bool stop_loop = false;
  // I/O thread only.
  std::unordered_map<int, std::shared_ptr<Conn>> conns;
  std::unordered_map<int, Listener*> listener_by_fd;
  // Keeps connections closed in the current batch alive until Loop clears it.
  std::vector<std::shared_ptr<Conn>> graveyard;

  // Runs fn on the I/O thread and waits for it.
  template <class F>
  auto OnIo(F fn) {
    using R = decltype(fn());
    // The task captures these locals by reference, which works only because the caller waits for
    // done. OnIo therefore must not be called on the I/O thread, which would wait on itself.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<R> result;
    Post([&] {
      auto r = fn();
      std::lock_guard lock(m);
      result.emplace(std::move(r));
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return std::move(*result);
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  // The result is ignored; if the server was not listening, there is nothing to stop.
  StopListening();
  {
    std::unique_lock lock(impl_->calls_mu);
    // Waits until every admitted call has ended.
    impl_->WaitCalls(lock, [&] { return impl_->active == 0; });
  }
  // Give the last replies a moment to leave.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls the number of main connections every 10 ms for at most 2 seconds, counting on the I/O
  // thread.
  while (std::chrono::steady_clock::now() < deadline && impl_->OnIo([&] { return impl_->MainConnCount(); }) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Server::SetLogSink(LogSink sink) {
  std::lock_guard lock(impl_->sink_mu);
  impl_->sink = std::move(sink);
}

// Both settings are read when endpoints open, so they only affect later UseProtseqEp and
// StartEndpointMapper calls.
void Server::SetPipeFolder(std::string folder) { impl_->pipe_folder = std::move(folder); }
void Server::SetBindAddress(std::string address) { impl_->bind_address = std::move(address); }

uint32_t Server::RegisterIf(const InterfaceSpec& spec) { return impl_->table->Add(spec); }

uint32_t Server::UnregisterIf(const SyntaxId& id, bool wait_for_calls) {
  // The returned entry keeps its active count readable while the wait below runs.
  auto e = impl_->table->Remove(id);
  if (!e) return RPC_S_UNKNOWN_IF;
  if (wait_for_calls) {
    std::unique_lock lock(impl_->calls_mu);
    impl_->WaitCalls(lock, [&] { return e->active == 0; });
  }
  return RPC_S_OK;
}

// The max_calls argument is not used; the limit comes from Listen.
uint32_t Server::UseProtseqEp(std::string_view protseq, uint32_t /*max_calls*/, std::string_view endpoint) {
  auto l = std::make_unique<Impl::Listener>();
  l->table = impl_->table;
  uint32_t st;
  if (protseq == "ncacn_ip_tcp") {
    // A TCP endpoint is 1 to 5 decimal digits, so stoul cannot overflow.
    if (endpoint.empty() || endpoint.size() > 5 ||
        !std::all_of(endpoint.begin(), endpoint.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return RPC_S_INVALID_ENDPOINT_FORMAT;
    // For example, "00135" becomes port 135, and the endpoint is stored as "135".
    unsigned port = std::stoul(std::string(endpoint));
    if (port < 1 || port > 65535) return RPC_S_INVALID_ENDPOINT_FORMAT;
    {
      std::lock_guard lock(impl_->state_mu);
      // An endpoint already open counts as success, not as a duplicate.
      for (auto& x : impl_->listeners)
        if (x->fd >= 0 && x->protseq == protseq && x->port == port) return RPC_S_OK;
    }
    st = impl_->OpenTcp(*l, uint16_t(port));
    l->endpoint = std::to_string(port);
    l->secondary = l->endpoint;
  } else if (protseq == "ncacn_np") {
    constexpr std::string_view kPrefix = "\\pipe\\";
    // The prefix is matched without case, so "\PIPE\x" is accepted too.
    if (endpoint.size() <= kPrefix.size() || !IEquals(endpoint.substr(0, kPrefix.size()), kPrefix))
      return RPC_S_INVALID_ENDPOINT_FORMAT;
    std::string name(endpoint.substr(kPrefix.size()));
    // Names that could climb out of or into another folder, or that could cut the path short, are
    // refused.
    if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos)
      return RPC_S_INVALID_ENDPOINT_FORMAT;
    {
      std::lock_guard lock(impl_->state_mu);
      for (auto& x : impl_->listeners)
        if (x->fd >= 0 && x->protseq == protseq && IEquals(x->endpoint, endpoint)) return RPC_S_OK;
    }
    st = impl_->OpenPipe(*l, name);
    l->endpoint = std::string(endpoint);
    // Pipe names on the wire carry an uppercase "\PIPE\" prefix whatever case the caller used.
    l->secondary = "\\PIPE\\" + name;
  } else {
    return RPC_S_PROTSEQ_NOT_SUPPORTED;
  }
  if (st != RPC_S_OK) return st;
  l->protseq = std::string(protseq);
  // The raw pointer stays valid after the move because the unique_ptr keeps the Listener at a
  // fixed address even when the vector grows.
  Impl::Listener* raw = l.get();
  bool listening;
  {
    std::lock_guard lock(impl_->state_mu);
    impl_->listeners.push_back(std::move(l));
  }
  {
    std::lock_guard lock(impl_->calls_mu);
    listening = impl_->listening;
  }
  // Listeners added before Listen are polled by Listen instead.
  if (listening) impl_->Post([this, raw] { impl_->PollListener(*raw); });
  return RPC_S_OK;
}

void Server::SetMaxFragment(uint16_t max_frag) {
  // Values below the minimum fragment size are raised to it.
  impl_->limits.max_frag = std::max(max_frag, pdu::kMinFragment);
}

uint16_t Server::BoundTcpPort() const {
  std::lock_guard lock(impl_->state_mu);
  // Returns the first open TCP listener's port, or 0 when there is none.
  for (auto& l : impl_->listeners)
    if (l->fd >= 0 && l->protseq == "ncacn_ip_tcp") return l->port;
  return 0;
}

uint16_t Server::EndpointMapperPort() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->epm_listener && impl_->epm_listener->fd >= 0 ? impl_->epm_listener->port : 0;
}

uint32_t Server::InqBindings(std::vector<std::string>* bindings) {
  bindings->clear();
  std::string host = impl_->bind_address.empty() ? Impl::HostName() : impl_->bind_address;
  std::lock_guard lock(impl_->state_mu);
  for (auto& l : impl_->listeners) {
    if (l->fd < 0) continue;
    // For example, "ncacn_ip_tcp:myhost[34346]".
    bindings->push_back(l->protseq + ":" + host + "[" + l->endpoint + "]");
  }
  return bindings->empty() ? RPC_S_NO_BINDINGS : RPC_S_OK;
}

uint32_t Server::StartEndpointMapper(uint16_t port) {
  // Port 0 turns the endpoint mapper off and still returns success.
  if (port == 0) return RPC_S_OK;  // turned off
  {
    std::lock_guard lock(impl_->state_mu);
    if (impl_->epm_listener) return RPC_S_OK;
  }
  auto l = std::make_unique<Impl::Listener>();
  l->main = false;
  l->protseq = "ncacn_ip_tcp";
  l->endpoint = std::to_string(port);
  l->secondary = l->endpoint;
  // The mapper's listener has its own table holding only the mapper interface, so its connections
  // reach no user interface.
  auto table = std::make_shared<InterfaceTable>();
  Impl* impl = impl_.get();
  // The view is rebuilt on each call from the server's current listeners and registrations.
  table->Add(epm::MakeSpec([impl] { return impl->EpmView(); }));
  l->table = table;
  uint32_t st = impl_->OpenTcp(*l, port);
  if (st != RPC_S_OK) return st;
  Impl::Listener* raw = l.get();
  {
    std::lock_guard lock(impl_->state_mu);
    impl_->epm_listener = std::move(l);
  }
  // The mapper listener is polled at once, whether or not Listen has been called.
  impl_->Post([this, raw] { impl_->PollListener(*raw); });
  return RPC_S_OK;
}

uint32_t Server::EpRegister(const SyntaxId& id) {
  std::lock_guard lock(impl_->state_mu);
  // Registration needs at least one open listener; otherwise there is nothing to map to.
  if (std::none_of(impl_->listeners.begin(), impl_->listeners.end(), [](auto& l) { return l->fd >= 0; }))
    return RPC_S_NO_BINDINGS;
  auto& v = impl_->ep_registered;
  // Entries match on UUID and major version, so registering 1.2 after 1.1 replaces the entry with
  // 1.2.
  auto it = std::find_if(v.begin(), v.end(), [&](const SyntaxId& x) { return x.uuid == id.uuid && x.major == id.major; });
  if (it != v.end()) *it = id;
  else v.push_back(id);
  return RPC_S_OK;
}

uint32_t Server::EpUnregister(const SyntaxId& id) {
  std::lock_guard lock(impl_->state_mu);
  auto& v = impl_->ep_registered;
  auto it = std::find_if(v.begin(), v.end(), [&](const SyntaxId& x) { return x.uuid == id.uuid && x.major == id.major; });
  if (it == v.end()) return EPT_S_NOT_REGISTERED;
  v.erase(it);
  return RPC_S_OK;
}

uint32_t Server::Listen(uint32_t min_threads, uint32_t max_calls) {
  {
    std::lock_guard lock(impl_->calls_mu);
    // The listening check and the later set are separate locked steps.
    if (impl_->listening) return RPC_S_ALREADY_LISTENING;
  }
  std::vector<Impl::Listener*> open;
  {
    std::lock_guard lock(impl_->state_mu);
    for (auto& l : impl_->listeners)
      if (l->fd >= 0) open.push_back(l.get());
  }
  if (open.empty()) return RPC_S_NO_BINDINGS;
  {
    std::lock_guard lock(impl_->calls_mu);
    impl_->listening = true;
    impl_->ever_listened = true;
    // A max_calls of 0 is treated as 1.
    impl_->max_calls = std::max(max_calls, 1u);
  }
  impl_->pool.Start(min_threads, std::max(max_calls, 1u));
  // OnIo waits, so every open listener is polled by the time Listen returns.
  impl_->OnIo([&] {
    for (auto* l : open) impl_->PollListener(*l);
    return 0;
  });
  return RPC_S_OK;
}

uint32_t Server::StopListening() {
  {
    std::lock_guard lock(impl_->calls_mu);
    if (!impl_->listening) return RPC_S_NOT_LISTENING;
    // listening is cleared first, so Dispatch refuses new calls before the drain begins.
    impl_->listening = false;
  }
  impl_->OnIo([&] {
    // BeginDrain walks listeners, which state_mu guards.
    std::lock_guard lock(impl_->state_mu);
    impl_->BeginDrain();
    return 0;
  });
  // Wakes WaitServerListen, whose predicate includes listening.
  impl_->calls_cv.notify_all();
  return RPC_S_OK;
}

uint32_t Server::WaitServerListen() {
  std::unique_lock lock(impl_->calls_mu);
  if (!impl_->ever_listened) return RPC_S_NOT_LISTENING;
  // Returns once listening has stopped and the last admitted call has ended.
  impl_->WaitCalls(lock, [&] { return !impl_->listening && impl_->active == 0; });
  return RPC_S_OK;
}

}  // namespace dcerpc
