/*
 * Checks FormatRpcErrorStatus. With no buffer or a zero size it writes nothing and gives 0.
 * Otherwise its line always ends inside the given size and starts "RPC Error <status> -- " when
 * the status has a text that fits, else "Last Error <code> -- ".
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "rpc/rpc_server.h"

namespace {

TEST(FormatRpcErrorStatus, NoBufferOrNoSizeWritesNothing) {
  // Prefilled so the check below can prove that neither call wrote to it.
  char buffer[8] = "keep";
  EXPECT_EQ(vtk::FormatRpcErrorStatus(1783, nullptr, 100), 0u);
  EXPECT_EQ(vtk::FormatRpcErrorStatus(1783, buffer, 0), 0u);
  EXPECT_STREQ(buffer, "keep");
}

TEST(FormatRpcErrorStatus, KnownUnknownAndTooLong) {
  struct Case {
    uint32_t status;
    uint32_t size;
    const char* prefix;
    bool found;
  };
  const Case cases[] = {
      {1783, 210, "RPC Error 1783 -- The stub received bad data.", true},
      {1720, 210, "RPC Error 1720 -- ", true},
      {0x7654321, 210, "Last Error 317 -- ", false},  // no text: the failed lookup's code
      {1783, 20, "Last Error 122 -- ", false},        // the text does not fit the size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    char buffer[260];
    // Filling with 'x' stops a missing terminator from passing as an early end of the line.
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t n = vtk::FormatRpcErrorStatus(c.status, buffer, c.size);
    std::string line(buffer);
    EXPECT_LT(line.size(), c.size);
    std::string prefix(c.prefix);
    // One byte of the size goes to the terminator, so only size - 1 characters of the prefix can
    // appear.
    if (prefix.size() >= c.size) prefix.resize(c.size - 1);
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    if (c.found) {
      EXPECT_GT(n, 0u);
      EXPECT_GT(line.size(), prefix.size() - 1);
      // System texts lose their line break and blanks.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(line.back())) ||
                  std::ispunct(static_cast<unsigned char>(line.back())));
    }
  }
}

}  // namespace
