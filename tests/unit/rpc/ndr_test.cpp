/*
 * Tests the NDR cursors of the RPC layer. NdrPull reads a byte span in either byte order, aligns
 * each field to its size counted from the data's start, and stays failed once a read runs short or
 * meets an invalid count; NdrPush appends little-endian fields with zero padding. Arrays carry a
 * 32-bit maximum count, conformant varying ones also an offset and an actual count, and strings
 * are conformant varying arrays ending in a zero byte.
 */
#include "dcerpc/ndr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(NdrPull, IntegersInEitherByteOrderAlignedFromTheStart) {
  const Bytes data = {0xAA, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0, 0x06, 0x07};
  struct Case {
    bool little_endian;
    uint32_t u32;
    uint16_t u16;
  };
  // 01 02 03 04 reads as 0x04030201 little-endian and 0x01020304 big-endian.
  for (const Case& c : {Case{true, 0x04030201u, 0x0706}, Case{false, 0x01020304u, 0x0607}}) {
    dcerpc::NdrPull pull(data, c.little_endian);
    uint8_t b = 0, b2 = 0;
    uint32_t u = 0;
    uint16_t s = 0;
    ASSERT_TRUE(pull.U8(&b));
    // After the byte at offset 0, a U32 must start at a multiple of 4, so it reads offsets 4 to 7.
    ASSERT_TRUE(pull.U32(&u));  // skips 3 bytes of padding
    ASSERT_TRUE(pull.U8(&b2));
    // The byte at 8 leaves offset 9; the U16 aligns to 10 and ends at 12, the data size.
    ASSERT_TRUE(pull.U16(&s));  // skips 1 byte
    EXPECT_EQ(b, 0xAA);
    EXPECT_EQ(u, c.u32);
    EXPECT_EQ(b2, 0x05);
    EXPECT_EQ(s, c.u16);
    EXPECT_EQ(pull.offset(), data.size());
    EXPECT_TRUE(pull.ok());
  }
}

TEST(NdrPull, ErrorIsStickyAfterShortData) {
  const Bytes data = {1, 0, 0, 0, 2, 0};
  dcerpc::NdrPull pull(data);
  int32_t a = 0, b = 0;
  uint8_t c = 0;
  EXPECT_TRUE(pull.I32(&a));
  EXPECT_FALSE(pull.I32(&b));  // only two bytes left
  EXPECT_FALSE(pull.ok());
  // Once failed, every read fails and remaining() reports 0.
  EXPECT_FALSE(pull.U8(&c));  // would fit, but the cursor has failed
  EXPECT_EQ(pull.remaining(), 0u);
}

TEST(NdrPull, HugeCountsDoNotWrapAround) {
  const Bytes data = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  dcerpc::NdrPull pull(data);
  uint32_t max = 0;
  std::span<const uint8_t> elements;
  // A count of 0xFFFFFFFF with three bytes left is refused rather than wrapping the end offset
  // into range.
  EXPECT_FALSE(pull.ConformantBytes(&max, &elements));
  EXPECT_FALSE(pull.ok());
}

// Conformant varying arrays and strings: maximum, offset, actual count.
TEST(NdrPull, ConformantVaryingAndStrings) {
  struct Case {
    const char* what;
    Bytes data;
    bool array_ok;
    bool string_ok;
    std::string text;
  };
  const Case cases[] = {
      {"string abc", {4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}, true, true, "abc"},
      {"empty string", {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, true, true, ""},
      {"max above actual", {9, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'x', 0}, true, true, "x"},
      {"no terminator", {3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}, true, false, ""},
      {"actual 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, false, ""},
      {"offset not 0", {4, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0}, false, false, ""},
      {"actual above max", {2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0}, false, false, ""},
      {"short elements", {4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'a', 'b'}, false, false, ""},
      {"short counts", {4, 0, 0, 0, 0, 0}, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      dcerpc::NdrPull pull(c.data);
      uint32_t max = 0, actual = 0;
      std::span<const uint8_t> elements;
      // Arrays need offset 0 and actual not above maximum, and yield exactly actual bytes; maximum
      // may exceed actual.
      EXPECT_EQ(pull.ConformantVaryingBytes(&max, &actual, &elements), c.array_ok);
      if (c.array_ok) {
        EXPECT_EQ(elements.size(), actual);
      }
    }
    dcerpc::NdrPull pull(c.data);
    std::string text = "unchanged";
    // A string further needs a zero last element, so "no terminator" and "actual 0" pass as arrays
    // only; the terminator is not part of the text.
    EXPECT_EQ(pull.String(&text), c.string_ok);
    EXPECT_EQ(pull.ok(), c.string_ok);
    if (c.string_ok) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(NdrPull, UniquePointers) {
  const Bytes data = {0, 0, 0, 0, 0, 0, 2, 0};
  dcerpc::NdrPull pull(data);
  bool a = true, b = false;
  // A referent of 0 reads as null, any other value as present.
  ASSERT_TRUE(pull.UniquePointer(&a));
  ASSERT_TRUE(pull.UniquePointer(&b));
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
}

TEST(NdrPush, LayoutsAndPaddingAreLittleEndianAndZero) {
  // Alignment counts from where the cursor starts, so 0xEE shifts nothing.
  Bytes out = {0xEE};  // a byte before the cursor does not count for alignment
  dcerpc::NdrPush push(out);
  push.U8(7);
  push.I32(-2);
  // The string takes 12 count bytes and 3 text bytes from relative offset 8, ending at 23, so the
  // U16 pads one byte to 24.
  push.String("hi");
  push.U16(0x0102);
  push.ConformantVaryingBytes(10, Bytes{9, 8});
  // A present pointer is written as referent 0x00020000, a null one as zero.
  push.UniquePointer(true);
  push.UniquePointer(false);
  push.ConformantBytes(Bytes{5});
  const Bytes expected = {
      0xEE,
      7, 0, 0, 0,                                       // u8, padding
      0xFE, 0xFF, 0xFF, 0xFF,                           // -2
      3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'h', 'i', 0,  // string with its terminator
      0,                                                // padding to 2
      0x02, 0x01,                                       // u16
      0, 0,                                             // padding to 4
      10, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 9, 8,        // conformant varying
      0, 0,                                             // padding to 4
      0, 0, 2, 0,                                       // referent
      0, 0, 0, 0,                                       // null
      1, 0, 0, 0, 5,                                    // conformant array
  };
  EXPECT_EQ(out, expected);
}

TEST(Ndr, PushedDataPullsBack) {
  Bytes out;
  dcerpc::NdrPush push(out);
  push.String("pattern*.txt");
  push.I32(-1);
  push.ConformantVaryingBytes(1000, Bytes(17, 0x5A));
  dcerpc::NdrPull pull(out);
  std::string text;
  int32_t v = 0;
  uint32_t max = 0, actual = 0;
  std::span<const uint8_t> data;
  ASSERT_TRUE(pull.String(&text));
  ASSERT_TRUE(pull.I32(&v));
  ASSERT_TRUE(pull.ConformantVaryingBytes(&max, &actual, &data));
  EXPECT_EQ(text, "pattern*.txt");
  EXPECT_EQ(v, -1);
  EXPECT_EQ(max, 1000u);
  EXPECT_EQ(actual, 17u);
  // Every pushed byte, padding included, was consumed.
  EXPECT_EQ(pull.remaining(), 0u);
}

}  // namespace
