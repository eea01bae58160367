// The fault guard with real processor faults.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "diag/fault.h"

namespace vtk {
namespace {

// Kept out of the compiler's sight so that every fault really happens at run time.
int* volatile g_null = nullptr;
// Volatile forces a real load at run time. g_one and g_zero feed the division, and g_never stays
// false so the trap and the recursion always go ahead.
volatile int g_one = 1;
volatile int g_zero = 0;
volatile bool g_never = false;

// noinline keeps each faulting instruction inside its own function, so Within can check the
// reported address against the function's start.
__attribute__((noinline)) int ReadThrough(volatile int* p) { return *p; }
__attribute__((noinline)) void WriteThrough(volatile int* p) { *p = 1; }
__attribute__((noinline)) int Divide(int a, int b) { return a / b; }

// True when address lies within the first bytes of fn's code.
bool Within(const void* fn, uintptr_t address) {
  const auto start = reinterpret_cast<uintptr_t>(fn);
  // Accepts addresses from the function's first byte up to 63 bytes past it.
  return address >= start && address < start + 64;
}

// Runs body under the guard and gives back the record its filter saw.
template <class Body>
ExceptionRecord FaultOf(Body&& body) {
  ExceptionRecord seen;
  // Starts at 0 so that a record the filter never wrote does not pass for a real one.
  seen.code = 0;
  int filtered = 0;
  // The body returns 1 if it finishes. The filter counts its calls and copies the record, and the
  // handler returns -1. So a result of -1 together with one filter call shows the fault went
  // through both stages exactly once.
  const int result = GuardedCall(
      [&] {
        body();
        return 1;
      },
      [&](const ExceptionRecord& r) {
        ++filtered;
        seen = r;
      },
      [](const ExceptionRecord&) { return -1; });
  EXPECT_EQ(result, -1) << "the handler gives the result";
  EXPECT_EQ(filtered, 1);
  return seen;
}

TEST(FaultGuard, AccessViolationsGiveKindAddressAndFaultingInstruction) {
  const ExceptionRecord read = FaultOf([] { ReadThrough(g_null); });
  EXPECT_EQ(read.code, EXCEPTION_ACCESS_VIOLATION);
  // Two parameters: the first is 0 for a read and 1 for a write, the second is the faulting
  // address, which is 0 here because the pointer is null.
  EXPECT_EQ(read.number_parameters, 2u);
  EXPECT_EQ(read.information[0], 0u) << "read";
  EXPECT_EQ(read.information[1], 0u);
  EXPECT_TRUE(Within(reinterpret_cast<const void*>(&ReadThrough), read.address));

  const ExceptionRecord write =
      FaultOf([] { WriteThrough(reinterpret_cast<volatile int*>(0x0000ABCD)); });
  EXPECT_EQ(write.code, EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(write.information[0], 1u) << "write";
  EXPECT_EQ(write.information[1], 0xABCDu);
  EXPECT_TRUE(Within(reinterpret_cast<const void*>(&WriteThrough), write.address));
}

TEST(FaultGuard, OtherProcessorFaultsGiveTheirCodes) {
  const ExceptionRecord divide = FaultOf([] { (void)Divide(g_one, g_zero); });
  EXPECT_EQ(divide.code, EXCEPTION_INT_DIVIDE_BY_ZERO);
  EXPECT_TRUE(Within(reinterpret_cast<const void*>(&Divide), divide.address));

  // The g_never test keeps the trap reachable as an ordinary branch; the trap must come back as an
  // illegal instruction.
  EXPECT_EQ(FaultOf([] { if (!g_never) __builtin_trap(); }).code,
            EXCEPTION_ILLEGAL_INSTRUCTION);

  // A page of a mapping past the end of its (empty) file.
  const int fd = ::memfd_create("vtkdiag-bus", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Reading a page beyond the end of an empty memfd file raises SIGBUS, which the guard reports as
  // EXCEPTION_IN_PAGE_ERROR.
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(page, MAP_FAILED);
  const ExceptionRecord bus = FaultOf([&] { (void)ReadThrough(static_cast<volatile int*>(page)); });
  EXPECT_EQ(bus.code, EXCEPTION_IN_PAGE_ERROR);
  ::munmap(page, 4096);
  ::close(fd);
}

TEST(FaultGuard, RaisedAndOtherExceptionsAreCaughtToo) {
  // Raised codes come back unchanged with a nonzero address; a C++ exception comes back as
  // EXCEPTION_CPP.
  const ExceptionRecord raised = FaultOf([] { RaiseException(0x0E000000); });
  EXPECT_EQ(raised.code, 0x0E000000u);
  EXPECT_NE(raised.address, 0u) << "where it was raised";
  EXPECT_EQ(FaultOf([] { RaiseException(EXCEPTION_INVALID_DISPOSITION); }).code,
            EXCEPTION_INVALID_DISPOSITION);
  EXPECT_EQ(FaultOf([] { throw std::runtime_error("x"); }).code, EXCEPTION_CPP);
}

// A low address that is not null; the tests expect 0x10 to be reported as information[1].
const char* volatile g_bad_text = reinterpret_cast<const char*>(0x10);

__attribute__((noinline)) void FaultInNoexcept() noexcept { (void)ReadThrough(g_null); }

// Places the compiler takes for unable to throw: the exception cannot be
// unwound there, and the guard still recovers at its landing.
TEST(FaultGuard, FaultsWhereNoExceptionCanPassAreRecoveredToo) {
  volatile size_t length = 0;
  // The fault happens inside the C library's strlen, not in this file's code.
  const ExceptionRecord in_libc = FaultOf([&] { length = std::strlen(g_bad_text); });
  EXPECT_EQ(in_libc.code, EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(in_libc.information[0], 0u);
  EXPECT_EQ(in_libc.information[1], 0x10u);

  char target[8];
  const ExceptionRecord copy = FaultOf([&] { std::memcpy(target, g_bad_text, sizeof target); });
  EXPECT_EQ(copy.code, EXCEPTION_ACCESS_VIOLATION);

  EXPECT_EQ(FaultOf([] { FaultInNoexcept(); }).code, EXCEPTION_ACCESS_VIOLATION);

  // Nested: the inner guard recovers, the outer one still guards.
  int inner = 0;
  const ExceptionRecord outer = FaultOf([&] {
    // Guarded returns its fallback 5 after the inner fault. The division that follows must still
    // be caught by the outer FaultOf.
    inner = Guarded("Inner", 5, [] { return static_cast<int>(std::strlen(g_bad_text)); });
    (void)Divide(g_one, g_zero);
  });
  EXPECT_EQ(inner, 5);
  EXPECT_EQ(outer.code, EXCEPTION_INT_DIVIDE_BY_ZERO);
}

// noipa hides OpaqueLength's body from the compiler, so the call beside the lock is treated as an
// unknown call.
__attribute__((noipa)) size_t OpaqueLength(const char* text) { return std::strlen(text); }

TEST(FaultGuard, ALockBesideAnOpaqueCallIntoTheCLibraryIsReleased) {
  std::mutex m;
  const int result = Guarded("Opaque", -1, [&] {
    std::lock_guard<std::mutex> hold(m);
    return static_cast<int>(OpaqueLength(g_bad_text));
  });
  EXPECT_EQ(result, -1);
  // try_lock succeeding shows the lock_guard's mutex was released after recovery.
  ASSERT_TRUE(m.try_lock());
  m.unlock();
}

TEST(FaultGuard, LocksHeldInTheBodyAreReleased) {
  std::mutex m;
  std::recursive_mutex r;
  // Three rounds show that recovery can be repeated on the same thread. The recursive mutex is
  // tested from another thread, because the owning thread could lock it again even if it were
  // still held.
  for (int round = 0; round < 3; ++round) {  // the signal is not left blocked
    const int result = Guarded("LockHolder", 0, [&] {
      std::lock_guard<std::mutex> hold(m);
      std::lock_guard<std::recursive_mutex> hold_too(r);
      return ReadThrough(g_null);
    });
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(m.try_lock()) << "round " << round;
    m.unlock();
    std::thread other([&] {
      EXPECT_TRUE(r.try_lock());
      r.unlock();
    });
    other.join();
  }
}

TEST(FaultGuard, NestedGuardsEachCatchTheirOwn) {
  int inner_handled = 0;
  int after_inner = 0;
  const ExceptionRecord outer = FaultOf([&] {
    // The inner handler's 7 becomes the value of GuardedCall, and inner_handled confirms the code
    // it saw.
    const int inner = GuardedCall([] { return ReadThrough(g_null); },
                                  [](const ExceptionRecord&) {},
                                  [&](const ExceptionRecord& r) {
                                    inner_handled = static_cast<int>(r.code == EXCEPTION_ACCESS_VIOLATION);
                                    return 7;
                                  });
    after_inner = inner;
    (void)Divide(g_one, g_zero);  // the outer guard is still in force
  });
  EXPECT_EQ(inner_handled, 1);
  EXPECT_EQ(after_inner, 7);
  EXPECT_EQ(outer.code, EXCEPTION_INT_DIVIDE_BY_ZERO);
}

TEST(FaultGuard, FaultsOnOtherThreadsAreCaughtThere) {
  uint32_t codes[2] = {0, 0};
  // Each thread runs its own guard and must get back only its own code.
  std::thread a([&] { codes[0] = FaultOf([] { ReadThrough(g_null); }).code; });
  std::thread b([&] { codes[1] = FaultOf([] { (void)Divide(g_one, g_zero); }).code; });
  a.join();
  b.join();
  EXPECT_EQ(codes[0], EXCEPTION_ACCESS_VIOLATION);
  EXPECT_EQ(codes[1], EXCEPTION_INT_DIVIDE_BY_ZERO);
}

__attribute__((noinline)) int Recurse(int depth) {
  // Each call uses a 512-byte frame. Adding frame[0] after the recursive call keeps the call from
  // being a tail call, so the stack keeps growing until it overflows.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_never) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

void* OverflowThread(void* out) {
  *static_cast<uint32_t*>(out) = FaultOf([] { (void)Recurse(0); }).code;
  return nullptr;
}

TEST(FaultGuard, StackOverflowIsCaughtOnTheAlternateStack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A 256 KiB stack makes the overflow come quickly on this thread.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  uint32_t code = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, OverflowThread, &code), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(code, EXCEPTION_STACK_OVERFLOW);
}

TEST(FaultGuardDeathTest, AFaultOutsideEveryGuardEndsTheProcess) {
  // The threadsafe style runs each death test in a fresh run of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // After a guard has come and gone, a fault outside every guard must still end the process with
  // the fault's own signal. In the third block, a guard left by a jump to its landing must leave
  // no nesting behind.
  EXPECT_EXIT(
      {
        InstallFaultGuard();
        FaultOf([] { ReadThrough(g_null); });  // a guard came and went
        ReadThrough(g_null);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        InstallFaultGuard();
        (void)Divide(g_one, g_zero);
      },
      ::testing::KilledBySignal(SIGFPE), "");
  EXPECT_EXIT(
      {
        // A guard left by a jump to its landing leaves no depth behind.
        volatile size_t length = 0;
        FaultOf([&] { length = std::strlen(g_bad_text); });
        ReadThrough(g_null);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(FaultGuardDeathTest, ASentSignalIsNoFaultEvenInsideAGuard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // raise sends SIGSEGV as a signal without any fault, so the guard must let it end the process.
  EXPECT_EXIT(Guarded("Sent", 0, [] { return ::raise(SIGSEGV); }),
              ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace vtk
