// Many threads adding, queuing, taking and storing at once: every queued
// operation is handed out exactly once and the run ends.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kdul_test_support.h"

namespace vtk::kdul_test {
namespace {

using Concurrency = KdulTest;

TEST_F(Concurrency, NoOperationHandedOutTwiceNoneLost) {
  constexpr int kThreads = 8;
  constexpr int kIterations = 2000;
  constexpr int kMachines = 16;
  std::vector<uint32_t> ids;
  for (int m = 0; m < kMachines; m++)
    ids.push_back(static_cast<uint32_t>(KDULAddUserMachine("u", ("M" + std::to_string(m)).c_str())));

  std::mutex mu;
  std::vector<uint64_t> queued, taken;
  // Thread in the high 32 bits and iteration in the low 32 make every payload distinct; thread 3,
  // iteration 7 gives 0x0000000300000007.
  auto payload = [](uint32_t t, uint32_t seq) { return (uint64_t{t} << 32) | seq; };

  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<uint64_t> my_queued, my_taken;
      uint8_t buf[1000];
      for (uint32_t i = 0; i < kIterations; i++) {
        uint32_t id = ids[rng() % kMachines];
        std::string user = "user" + std::to_string(rng() % 5);
        // Machine names repeat M0 to M15, so these adds only change users on existing entries; the
        // count check at the end relies on this.
        KDULAddUserMachine(user.c_str(), ("M" + std::to_string(rng() % kMachines)).c_str());
        uint64_t p = payload(t, i);
        // Only operations the call accepts (result 1) count as queued, with code 1000 plus the
        // thread index.
        if (RKDULSetOperation(id, 1000 + t, sizeof p, &p) == 1) my_queued.push_back(p);
        int32_t size = 0;
        uint32_t take_id = ids[rng() % kMachines];
        int32_t code = RKDULGetNextOperation(take_id, &size, buf);
        if (code != 0) {
          EXPECT_EQ(size, 8);
          uint64_t got;
          memcpy(&got, buf, 8);
          // The code handed out must match the thread inside the payload, so code and data of one
          // operation stay together.
          EXPECT_EQ(static_cast<uint32_t>(code), 1000 + (got >> 32));
          my_taken.push_back(got);
        }
        // Stores at iterations 250, 750, … and list reads at 50, 150, … run amid the queue
        // traffic.
        if (i % 500 == 250) KDULStore();
        if (i % 100 == 50) ReadList();
      }
      // Each thread merges its own vectors once, at its end, so the shared ones need the lock only
      // here.
      std::lock_guard<std::mutex> lock(mu);
      queued.insert(queued.end(), my_queued.begin(), my_queued.end());
      taken.insert(taken.end(), my_taken.begin(), my_taken.end());
    });
  }
  for (auto& th : threads) th.join();

  // Drain what is left.
  uint8_t buf[1000];
  for (uint32_t id : ids) {
    int32_t size = 0;
    // Zero means the machine's queue is empty.
    while (RKDULGetNextOperation(id, &size, buf) != 0) {
      uint64_t got;
      memcpy(&got, buf, 8);
      taken.push_back(got);
    }
  }
  // Every one of the 16000 set calls must have been accepted.
  EXPECT_EQ(queued.size(), static_cast<size_t>(kThreads) * kIterations);
  std::sort(queued.begin(), queued.end());
  std::sort(taken.begin(), taken.end());
  // After sorting, neighbours that are equal mean one payload was taken twice; equality with
  // queued means none was lost.
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "handed out twice";
  EXPECT_EQ(taken, queued);
  EXPECT_EQ(KDULEntryCount(), kMachines);
}

}  // namespace
}  // namespace vtk::kdul_test
