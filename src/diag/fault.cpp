// The fault guard: processor faults inside a guarded body become C++
// exceptions thrown from the signal handler.
//
// The handler runs on a per-thread alternate stack (so that a stack overflow
// can still be reported), builds the exception record from the signal
// information and the interrupted context, and throws HardwareFault. The
// unwinder walks out through the signal frame into the faulting function;
// every translation unit is compiled with -fnon-call-exceptions so that the
// trapping instruction lies in a region with cleanups, and the body's
// destructors (lock guards included) run on the way to the guard.
#include "diag/fault.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace vtk {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Guard depth of this thread; read by the signal handler.
thread_local int t_depth = 0;
// The innermost guard's landing on this thread.
thread_local fault_detail::Landing* t_landing = nullptr;
// The stack guard area of this thread: [t_guard_low, t_guard_high).
thread_local uintptr_t t_guard_low = 0;
thread_local uintptr_t t_guard_high = 0;

// Below the lowest usable stack address: the guard pages of a thread's stack
// (for the main thread, the gap the kernel keeps below its stack).
constexpr size_t kMinGuardBytes = 64 * 1024;

// The alternate signal stack of a thread that entered a guard. Kept while the
// thread lives; at thread end it is switched off before it is unmapped.
class AltStack {
 public:
  void Ensure() {
    if (ready_) return;
    ready_ = true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
      return;  // the thread already has one of its own
    }
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    long min_size = ::sysconf(_SC_SIGSTKSZ);
    size_t size = 64 * 1024;
    if (min_size > 0 && static_cast<size_t>(min_size) * 4 > size) {
      size = static_cast<size_t>(min_size) * 4;
    }
    size = (size + page - 1) / page * page;
    // One inaccessible page below the stack catches an overrun of the handler.
    void* block = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return;
    ::mprotect(block, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(block) + page;
    ss.ss_size = size;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(block, size + page);
      return;
    }
    block_ = block;
    block_size_ = size + page;
  }

  ~AltStack() {
    if (block_ == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    if (::sigaltstack(&ss, nullptr) == 0) ::munmap(block_, block_size_);
  }

 private:
  bool ready_ = false;
  void* block_ = nullptr;
  size_t block_size_ = 0;
};

thread_local AltStack t_alt_stack;
thread_local bool t_thread_ready = false;

void FindStackGuardArea() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* stack_addr = nullptr;
  size_t stack_size = 0;
  size_t guard_size = 0;
  if (::pthread_attr_getstack(&attr, &stack_addr, &stack_size) == 0) {
    ::pthread_attr_getguardsize(&attr, &guard_size);
    if (guard_size < kMinGuardBytes) guard_size = kMinGuardBytes;
    const uintptr_t low = reinterpret_cast<uintptr_t>(stack_addr);
    t_guard_high = low;
    t_guard_low = low > guard_size ? low - guard_size : 0;
  }
  ::pthread_attr_destroy(&attr);
}

void PrepareThread() {
  if (t_thread_ready) return;
  t_thread_ready = true;
  t_alt_stack.Ensure();
  FindStackGuardArea();
}

uint32_t CodeOfSignal(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGSEGV:
      return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
      return info->si_code == BUS_ADRALN ? EXCEPTION_DATATYPE_MISALIGNMENT
                                         : EXCEPTION_IN_PAGE_ERROR;
    case SIGFPE:
      switch (info->si_code) {
        case FPE_INTDIV: return EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return EXCEPTION_FLT_OVERFLOW;
        case FPE_FLTUND: return EXCEPTION_FLT_UNDERFLOW;
        case FPE_FLTRES: return EXCEPTION_FLT_INEXACT_RESULT;
        case FPE_FLTINV: return EXCEPTION_FLT_INVALID_OPERATION;
        case FPE_FLTSUB: return EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
        default: return EXCEPTION_INT_DIVIDE_BY_ZERO;
      }
    case SIGILL:
      return (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                 ? EXCEPTION_PRIV_INSTRUCTION
                 : EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
      return EXCEPTION_ILLEGAL_INSTRUCTION;
  }
}

void FaultHandler(int sig, siginfo_t* info, void* context) {
  // A signal sent by kill() or raise() is no fault of the interrupted code:
  // it cannot be unwound from safely, so it keeps its default action. So does
  // a fault outside every guard: with the default restored, returning repeats
  // the faulting instruction and the process ends as it would have anyway.
  const bool sent = info == nullptr || info->si_code <= 0;
  if (t_depth <= 0 || sent) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (sent) ::raise(sig);
    return;
  }

  ExceptionRecord record;
  record.code = CodeOfSignal(sig, info);
  const uintptr_t fault_address = reinterpret_cast<uintptr_t>(info->si_addr);
#if defined(__x86_64__)
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  record.address = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const bool write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
  (void)context;
  record.address = sig == SIGSEGV ? 0 : fault_address;
  const bool write = false;
#endif
  if (sig == SIGSEGV) {
    record.number_parameters = 2;
    record.information[0] = write ? 1 : 0;
    record.information[1] = fault_address;
    if (t_guard_high != 0 && fault_address >= t_guard_low && fault_address < t_guard_high) {
      record.code = EXCEPTION_STACK_OVERFLOW;
    }
  } else if (sig == SIGBUS) {
    record.number_parameters = 2;
    record.information[0] = write ? 1 : 0;
    record.information[1] = fault_address;
  }
  throw HardwareFault(record);
}

std::once_flag g_install_once;
std::terminate_handler g_previous_terminate = nullptr;

// Reached when a fault's exception could not be unwound to its guard (see
// fault_detail::Landing). Only the guard's own exceptions are taken back to
// the landing; anything else terminates as before.
[[noreturn]] void TerminateHandler() {
  fault_detail::Landing* landing = t_landing;
  if (landing != nullptr && t_depth > 0 && std::current_exception() != nullptr) {
    bool ours = false;
    try {
      throw;  // caught right here: the frames above are not unwound
    } catch (const HardwareFault& e) {
      landing->record = e.record;
      ours = true;
    } catch (const SystemException& e) {
      landing->record = e.record;
      ours = true;
    } catch (...) {
    }
    if (ours) {
      // The runtime took the exception as handled before calling us; end
      // that so the exception object is released.
      abi::__cxa_end_catch();
      t_depth = landing->depth_before;
      t_landing = landing->previous;
      siglongjmp(landing->jump, 1);
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

SystemException::SystemException(uint32_t code, uintptr_t address) {
  record.code = code;
  record.address = address;
}

void RaiseException(uint32_t code) {
  throw SystemException(code, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void InstallFaultGuard() {
  std::call_once(g_install_once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = FaultHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kFaultSignals) ::sigaction(sig, &sa, nullptr);
    g_previous_terminate = std::set_terminate(TerminateHandler);
  });
}

namespace fault_detail {

Scope::Scope() {
  InstallFaultGuard();
  PrepareThread();
  ++t_depth;
}

Scope::Scope(Landing* l) : landing(l) {
  InstallFaultGuard();
  PrepareThread();
  l->previous = t_landing;
  l->depth_before = t_depth;
  t_landing = l;
  ++t_depth;
}

Scope::~Scope() {
  --t_depth;
  if (landing != nullptr) t_landing = landing->previous;
}

void Invoke(void (*fn)(void*), void* context) { fn(context); }

ExceptionRecord RecordFromCurrentException() {
  try {
    throw;
  } catch (const HardwareFault& e) {
    return e.record;
  } catch (const SystemException& e) {
    return e.record;
  } catch (...) {
    ExceptionRecord record;
    record.code = EXCEPTION_CPP;
    return record;
  }
}

void AfterRecovery() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : kFaultSignals) ::sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace fault_detail
}  // namespace vtk
