// 20,000 workstations: 1,000,000 adds from one thread and from 8 threads,
// 100,000 operations queued and taken, one store and one load of the list.
// Prints calls per second and the store and load times.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "usermachine/kdul.h"

using namespace vtk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMachines = 20000;
constexpr int kAdds = 1000000;
constexpr int kThreads = 8;
constexpr int kOperations = 100000;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::vector<std::string> g_machines, g_users;

void Adds(int from, int count) {
  for (int i = from; i < from + count; i++)
    KDULAddUserMachine(g_users[(i / kMachines) % g_users.size()].c_str(),
                       g_machines[(static_cast<uint64_t>(i) * 7919) % kMachines].c_str());
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vtk-kdul-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string data = root + "/";
  setenv("VTKUSERS_RUNTIME_DIR", (root + "/run").c_str(), 1);
  std::ofstream(root + "/settings.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorlane Tamix]\n"
                                        << "\"KDULFilePath\"=\"" << data << "\"\n";
  setenv("VTKUSERS_SETTINGS", (root + "/settings.reg").c_str(), 1);

  for (int i = 0; i < kMachines; i++) {
    char name[32];
    snprintf(name, sizeof name, "WS-%05d", i);
    g_machines.push_back(name);
  }
  for (int i = 0; i < 50; i++) g_users.push_back("user" + std::to_string(i));

  KDULInit();
  auto t0 = Clock::now();
  Adds(0, kMachines);  // creates the 20,000 entries
  auto t1 = Clock::now();
  printf("create %d entries: %.1f ms\n", kMachines, Seconds(t0, t1) * 1e3);

  t0 = Clock::now();
  Adds(0, kAdds);
  t1 = Clock::now();
  printf("KDULAddUserMachine, 1 thread, %d entries: %.0f calls/s\n", KDULEntryCount(),
         kAdds / Seconds(t0, t1));

  std::vector<std::thread> threads;
  t0 = Clock::now();
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back(Adds, t * (kAdds / kThreads), kAdds / kThreads);
  for (auto& th : threads) th.join();
  t1 = Clock::now();
  printf("KDULAddUserMachine, %d threads, %d entries: %.0f calls/s\n", kThreads, KDULEntryCount(),
         kAdds / Seconds(t0, t1));

  const char payload[32] = "operation data for one machine";
  t0 = Clock::now();
  for (int i = 0; i < kOperations; i++)
    RKDULSetOperation(kKDULFirstId + static_cast<uint32_t>(i % kMachines), 100, sizeof payload,
                      payload);
  t1 = Clock::now();
  printf("RKDULSetOperation (queue): %.0f calls/s\n", kOperations / Seconds(t0, t1));

  t0 = Clock::now();
  int32_t stored = KDULStore();
  t1 = Clock::now();
  double store_ms = Seconds(t0, t1) * 1e3;
  printf("KDULStore: %d entries, %d operations, %.1f ms\n", stored, kOperations, store_ms);

  KDULTerm(0);
  t0 = Clock::now();
  KDULInit();  // loads the file and starts the update thread
  int32_t loaded = KDULEntryCount();
  t1 = Clock::now();
  double load_ms = Seconds(t0, t1) * 1e3;
  printf("KDULInit (load): %d entries, %.1f ms (store + load %.1f ms)\n", loaded, load_ms,
         store_ms + load_ms);

  char buf[1000];
  int taken = 0;
  t0 = Clock::now();
  for (int i = 0; i < kOperations; i++) {
    int32_t size = 0;
    if (RKDULGetNextOperation(kKDULFirstId + static_cast<uint32_t>(i % kMachines), &size, buf))
      taken++;
  }
  t1 = Clock::now();
  printf("RKDULGetNextOperation (take): %d taken, %.0f calls/s\n", taken,
         kOperations / Seconds(t0, t1));

  // Store and load of the 20,000 entries without operations.
  t0 = Clock::now();
  stored = KDULStore();
  t1 = Clock::now();
  store_ms = Seconds(t0, t1) * 1e3;
  KDULTerm(0);
  t0 = Clock::now();
  KDULInit();
  loaded = KDULEntryCount();
  t1 = Clock::now();
  load_ms = Seconds(t0, t1) * 1e3;
  printf("20,000 entries: store %.1f ms (%d), load %.1f ms (%d), together %.1f ms\n", store_ms,
         stored, load_ms, loaded, store_ms + load_ms);

  KDULTerm(0);
  std::string cmd = "rm -rf '" + root + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
