// The request and reply layouts of the procedures of VTKRS12, VTKRS11 and
// Enum: request bytes -> parsed parameters -> reply bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rpc/handlers.h"
#include "rpc/interfaces.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vtk::CallArgs;
using vtk::InterfaceDef;

// The status DispatchCall gives when a request's bytes do not match the procedure's layout, as the
// bad-stub-data cases below show.
constexpr uint32_t kBadStubData = 1783;
// The fixed maximum count of the VTKRS11 varying arrays: a request asking for more still gets a
// buffer of this size, but the reply carries no data.
constexpr int32_t kOld = 1280000;

// A small NDR writer for the tests, in either byte order.
struct W {
  // le picks the byte order of every long, and b collects the request. Each writer returns *this,
  // so a whole request chains, as in W().l(7).l(100).b.
  explicit W(bool little_endian = true) : le(little_endian) {}
  bool le;
  Bytes b;
  // Appends zero bytes up to the next multiple of n, because NDR starts each long on a 4-byte
  // boundary. After str("ab"), which is 12 header bytes plus 3, the next l() first adds one zero
  // to reach 16.
  W& pad(size_t n) {
    while (b.size() % n) b.push_back(0);
    return *this;
  }
  // Keeps the low 32 bits, so -1 is written as FF FF FF FF. 0x01020304 becomes 04 03 02 01
  // little-endian and 01 02 03 04 big-endian.
  W& l(int64_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    pad(4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (le ? 8 * i : 24 - 8 * i)));
    return *this;
  }
  // Copies the bytes as they are, with no alignment.
  W& raw(const Bytes& d) {
    b.insert(b.end(), d.begin(), d.end());
    return *this;
  }
  // A string as a conformant varying array: maximum count, offset 0 and actual count, each the
  // length plus one for the terminator, then the characters and a zero. "data.txt" gives 9, 0, 9
  // and nine bytes.
  W& str(const std::string& s) {
    l(s.size() + 1).l(0).l(s.size() + 1);
    raw(Bytes(s.begin(), s.end()));
    b.push_back(0);
    return *this;
  }
  // Conformant array: its count, then the bytes.
  W& conf(const Bytes& d) { return l(d.size()).raw(d); }
  // Conformant varying array: maximum count, offset 0, actual count, then the bytes. The maximum
  // may exceed the data size, as 1000 does for "abc".
  W& cv(uint32_t max, const Bytes& d) { return l(max).l(0).l(d.size()).raw(d); }
  // Unique pointer: a nonzero referent marks it present and 0 marks it null. The caller writes the
  // pointee, if any, after it.
  W& ptr(bool present) { return l(present ? 0x20000 : 0); }
};

// The bytes of s, with no terminator.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// n zero bytes with s copied at the front; s must not be longer than n.
Bytes Padded(const std::string& s, size_t n) {
  Bytes d(n, 0);
  std::memcpy(d.data(), s.data(), s.size());
  return d;
}

// Wraps request bytes with the byte order the parser must read them in.
dcerpc::StubRequest Req(const Bytes& data, bool le = true) {
  dcerpc::StubRequest r;
  r.data = data;
  r.little_endian = le;
  return r;
}

const InterfaceDef& V12() { return vtk::VTKRS12Interface(); }
const InterfaceDef& V11() { return vtk::VTKRS11Interface(); }
const InterfaceDef& En() { return vtk::EnumInterface(); }

// Checks each interface's identity, version, procedure count, and first and last procedure names
// against fixed values.
TEST(WireInterfaces, IdentitiesAndProcedureNames) {
  struct Case {
    const InterfaceDef& def;
    uint32_t time_low;
    uint16_t major, minor;
    size_t count;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {V12(), 0x894700df, 1, 2, 15, "TBRpcVTKOpenFile", "TBRpcVTKKDULFlush"},
      {V11(), 0xa6cb9bf1, 1, 1, 15, "TBRpcVTKOpenFileOld", "TBRpcVTKKDULFlushOld"},
      {En(), 0x071c4f80, 1, 0, 5, "TBRpcVTKFindFirstFile", "TBRpcVTKEnumReserved4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def.name);
    EXPECT_EQ(c.def.id.uuid.time_low, c.time_low);
    EXPECT_EQ(c.def.id.major, c.major);
    EXPECT_EQ(c.def.id.minor, c.minor);
    ASSERT_EQ(c.def.procedures.size(), c.count);
    EXPECT_STREQ(c.def.procedures.front().name, c.first);
    EXPECT_STREQ(c.def.procedures.back().name, c.last);
  }
  // The old interface is the main one with "Old" behind every name.
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(std::string(V11().procedures[i].name), std::string(V12().procedures[i].name) + "Old");
  }
  // The remaining UUID fields of VTKRS12, compared byte for byte.
  const uint8_t node12[8] = {0xab, 0xfc, 0xdf, 0x77, 0xa5, 0xe1, 0xa3, 0x28};
  EXPECT_EQ(V12().id.uuid.time_mid, 0xa7a8);
  EXPECT_EQ(V12().id.uuid.time_hi_and_version, 0x4ca8);
  EXPECT_EQ(0, std::memcmp(V12().id.uuid.clock_seq_and_node, node12, 8));
}

// One procedure's round trip. ParseRequest fills CallArgs from request, check_and_fill checks them
// and sets the outputs as a handler would, and BuildReply must turn them plus result into exactly
// reply.
struct LayoutCase {
  const char* what;
  const InterfaceDef& def;
  int opnum;
  Bytes request;
  std::function<void(CallArgs&)> check_and_fill;  // checks the parsed values, plays the handler
  int32_t result;
  Bytes reply;
};

TEST(WireLayout, RequestToParametersToReply) {
  // 100 bytes of which only the first 10 are 'x'. ReadFile's reply sends the whole buffer the
  // client asked for, whatever count the handler reports.
  const Bytes hundred = [] {
    Bytes d(100, 0);
    std::memset(d.data(), 'x', 10);
    return d;
  }();
  // The full reply data of the 1,280,000-byte ReadFileOld case.
  const Bytes old_full(kOld, 'r');
  const LayoutCase cases[] = {
      {"OpenFile", V12(), 0, W().str("data.txt").l(2).b,
       [](CallArgs& a) {
         EXPECT_EQ(a.p[0].text, "data.txt");
         EXPECT_EQ(a.p[1].value, 2);
       },
       5, W().l(5).b},
      {"ReadFile sends the client's whole count", V12(), 1, W().l(7).l(100).b,
       [](CallArgs& a) {
         EXPECT_EQ(a.p[0].value, 7);
         EXPECT_EQ(a.p[2].value, 100);
         // The output buffer is sized to the requested count and zero-filled before the handler
         // runs.
         ASSERT_EQ(a.p[1].chars.size(), 100u);
         EXPECT_EQ(a.p[1].chars, std::vector<char>(100, 0));
         std::memset(a.p[1].chars.data(), 'x', 10);
         // The bytes-read count goes back as its own long. The reply still carries all 100 buffer
         // bytes, then 10, then the result.
         a.p[3].value = 10;
       },
       1, W().conf(hundred).l(10).l(1).b},
      {"ReadFile of 0 bytes", V12(), 1, W().l(7).l(0).b, [](CallArgs&) {}, 1, W().conf({}).l(0).l(1).b},
      {"WriteFile", V12(), 2, W().l(3).conf(Text("abcde")).l(5).b,
       [](CallArgs& a) {
         EXPECT_EQ(a.p[0].value, 3);
         EXPECT_EQ(std::string(a.p[1].chars.begin(), a.p[1].chars.end()), "abcde");
         EXPECT_EQ(a.p[2].value, 5);
       },
       1, W().l(1).b},
      {"CloseFile", V12(), 3, W().l(-1).b, [](CallArgs& a) { EXPECT_EQ(a.p[0].value, -1); }, 0, W().l(0).b},
      {"GetFileDate: 8 bytes always", V12(), 5, W().str("a").b,
       [](CallArgs& a) {
         // GetFileDate's output is 8 bytes whatever the request holds.
         ASSERT_EQ(a.p[1].chars.size(), 8u);
         a.p[1].chars[0] = 1;
       },
       1, W().conf({1, 0, 0, 0, 0, 0, 0, 0}).l(1).b},
      {"GetSecurityEquiv: 250 bytes between two texts", V12(), 7, W().str("bob").str("M1:2:3").b,
       [](CallArgs& a) {
         EXPECT_EQ(a.p[0].text, "bob");
         EXPECT_EQ(a.p[2].text, "M1:2:3");
         // The middle parameter is an output buffer of fixed size 250, sent whole in the reply
         // between nothing else.
         ASSERT_EQ(a.p[1].chars.size(), 250u);
         std::memcpy(a.p[1].chars.data(), "Staff", 5);
       },
       4, W().conf(Padded("Staff", 250)).l(4).b},
      {"GetUsersList", V12(), 8, W().l(16).b, [](CallArgs& a) { a.p[0].chars[15] = 9; }, 1,
       W().conf(Padded(std::string(15, '\0') + "\x09", 16)).l(1).b},
      {"SetUsersList", V12(), 9, W().conf({1, 2, 3, 4}).l(4).b,
       [](CallArgs& a) { EXPECT_EQ(a.p[0].chars, (std::vector<char>{1, 2, 3, 4})); }, 1, W().l(1).b},
      {"KDULGetList of size 0", V12(), 10, W().l(0).b, [](CallArgs&) {}, 204, W().conf({}).l(204).b},
      {"KDULSetOperation", V12(), 11, W().l(9).l(8).l(3).cv(1000, Text("abc")).b,
       [](CallArgs& a) {
         EXPECT_EQ(a.p[0].value, 9);
         EXPECT_EQ(a.p[1].value, 8);
         EXPECT_EQ(a.p[2].value, 3);
         // The set buffer is always 1000 bytes. Reading it as a C string works because the bytes
         // after "abc" are zero.
         ASSERT_EQ(a.p[3].chars.size(), 1000u);
         EXPECT_EQ(std::string(a.p[3].chars.data()), "abc");
       },
       1, W().l(1).b},
      {"KDULGetNextOperation: length from sizes[0]", V12(), 12, W().l(9).l(4).l(0).l(0).l(0).l(0).b,
       [](CallArgs& a) {
         EXPECT_EQ(a.p[0].value, 9);
         ASSERT_EQ(a.p[2].chars.size(), 1000u);
         // sizes[0] sets how many data bytes go back. The reply repeats the four longs (count 4,
         // then 3, 7, 0, 0), then a varying array of maximum 1000 with 3 actual bytes.
         a.p[1].longs[0] = 3;
         a.p[1].longs[1] = 7;
         std::memcpy(a.p[2].chars.data(), "xyz", 3);
       },
       8, W().l(4).l(3).l(7).l(0).l(0).cv(1000, Text("xyz")).l(8).b},
      {"KDULPeekOperation: a size left out of range sends no data", V12(), 13,
       W().l(9).l(2).l(4).l(5000).l(1).l(2).l(3).b,
       [](CallArgs& a) {
         EXPECT_EQ(a.p[1].value, 2);
         // sizes[0] of 5000 is above the buffer's 1000. The four longs still echo as given, but
         // the varying array goes back with an actual count of 0.
         EXPECT_EQ(a.p[2].longs[0], 5000);
         EXPECT_EQ(a.p[2].longs[3], 3);
       },
       0, W().l(4).l(5000).l(1).l(2).l(3).cv(1000, {}).l(0).b},
      {"KDULFlush", V12(), 14, W().l(60000).b, [](CallArgs& a) { EXPECT_EQ(a.p[0].value, 60000); }, 2,
       W().l(2).b},
      {"ReadFileOld of exactly 1,280,000 bytes", V11(), 1, W().l(1).l(kOld).b,
       [](CallArgs& a) {
         // At exactly the limit the whole buffer is sent. The reply's actual count follows the
         // requested count: in the 10-byte case below, the handler writes 12 bytes but only 10 go
         // out, and the read count stays 0.
         ASSERT_EQ(a.p[1].chars.size(), size_t(kOld));
         std::memset(a.p[1].chars.data(), 'r', kOld);
         a.p[3].value = kOld;
       },
       1, W().cv(kOld, old_full).l(kOld).l(1).b},
      {"ReadFileOld above 1,280,000: buffer of 1,280,000, nothing sent", V11(), 1, W().l(1).l(kOld + 1).b,
       [](CallArgs& a) {
         // Above the limit the buffer stays at 1,280,000 and the requested count reaches the
         // handler unchanged. The reply sends no data and a read count of 0.
         EXPECT_EQ(a.p[1].chars.size(), size_t(kOld));
         EXPECT_EQ(a.p[2].value, kOld + 1);
       },
       -1, W().cv(kOld, {}).l(0).l(-1).b},
      {"ReadFileOld of 10 bytes", V11(), 1, W().l(1).l(10).b,
       [](CallArgs& a) { std::memcpy(a.p[1].chars.data(), "0123456789AB", 12); }, 1,
       W().cv(kOld, Text("0123456789")).l(0).l(1).b},
      {"WriteFileOld", V11(), 2, W().l(4).cv(kOld, Text("hello")).l(5).b,
       [](CallArgs& a) {
         // The write buffer is always 1,280,000 bytes and zeroed past the data, so data() reads as
         // "hello".
         ASSERT_EQ(a.p[1].chars.size(), size_t(kOld));
         EXPECT_EQ(std::string(a.p[1].chars.data()), "hello");
         EXPECT_EQ(a.p[2].value, 5);
       },
       1, W().l(1).b},
      {"WriteFileOld above 1,280,000 reaches its handler", V11(), 2, W().l(4).cv(kOld, {}).l(kOld + 1).b,
       [](CallArgs& a) { EXPECT_EQ(a.p[2].value, kOld + 1); }, -1, W().l(-1).b},
      {"GetUsersListOld", V11(), 8, W().l(3).b, [](CallArgs& a) { a.p[0].chars[0] = 'u'; }, 1,
       W().cv(kOld, {'u', 0, 0}).l(1).b},
      {"SetUsersListOld", V11(), 9, W().cv(kOld, {7, 7}).l(2).b,
       [](CallArgs& a) { EXPECT_EQ(a.p[0].chars[1], 7); }, 1, W().l(1).b},
      {"KDULGetListOld above 1,280,000", V11(), 10, W().l(kOld + 68).b, [](CallArgs&) {}, 0,
       W().cv(kOld, {}).l(0).b},
      {"FindNextFile: the 318-byte record", En(), 1, W().l(5).b,
       [](CallArgs& a) {
         EXPECT_EQ(a.p[0].value, 5);
         // The record goes out as nine longs, two more zero longs, a 260-byte name and a 14-byte
         // name: 44 + 274 = 318 bytes.
         vtk::VTKFindData& f = a.p[1].find;
         f.dwFileAttributes = 0x20;
         f.ftCreationTime = {1, 2};
         f.ftLastAccessTime = {3, 4};
         f.ftLastWriteTime = {5, 6};
         f.nFileSizeHigh = 7;
         f.nFileSizeLow = 8;
         std::strcpy(f.cFileName, "a.txt");
         std::strcpy(f.cAlternateFileName, "A.TXT");
       },
       1,
       W().l(0x20).l(1).l(2).l(3).l(4).l(5).l(6).l(7).l(8).l(0).l(0)
           .raw(Padded("a.txt", 260)).raw(Padded("A.TXT", 14)).l(1).b},
      {"FindFirstFile", En(), 0, W().str("*.txt").b, [](CallArgs& a) { EXPECT_EQ(a.p[0].text, "*.txt"); },
       -1, W().raw(Bytes(318, 0)).l(-1).b},
      {"EnumReserved3", En(), 3, W().ptr(true).l(42).b, [](CallArgs& a) { EXPECT_EQ(a.p[0].value, 42); }, 0,
       W().ptr(true).l(42).l(0).b},
      {"EnumReserved3 null", En(), 3, W().ptr(false).b, [](CallArgs& a) { EXPECT_FALSE(a.p[0].present); },
       0, W().ptr(false).l(0).b},
      {"EnumReserved4", En(), 4, W().l(1).ptr(true).l(3).ptr(true).conf(Text("abc")).b,
       [](CallArgs& a) { EXPECT_EQ(a.p[2].chars, (std::vector<char>{'a', 'b', 'c'})); }, 0,
       W().ptr(true).l(3).ptr(true).conf(Text("abc")).l(0).b},
      {"EnumReserved4 with a null size: count 0", En(), 4, W().l(1).ptr(false).ptr(true).conf({}).b,
       [](CallArgs& a) { EXPECT_TRUE(a.p[2].chars.empty()); }, 0, W().ptr(false).ptr(true).conf({}).l(0).b},
  };
  // Each case parses into a fresh CallArgs, so no output from one case leaks into the next.
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const vtk::ProcedureDef& proc = c.def.procedures[c.opnum];
    auto args = std::make_unique<CallArgs>();
    ASSERT_EQ(vtk::ParseRequest(proc, Req(c.request), *args), 0u);
    c.check_and_fill(*args);
    Bytes reply;
    vtk::BuildReply(proc, *args, c.result, reply);
    EXPECT_EQ(reply.size(), c.reply.size());
    EXPECT_TRUE(reply == c.reply);
  }
}

// The find reply is the 318-byte record, two zero bytes to align the result long, then the result:
// 324 bytes.
TEST(WireLayout, FindRecordReplyIs318BytesPaddedBeforeTheResult) {
  auto args = std::make_unique<CallArgs>();
  Bytes request = W().l(1).b;
  const vtk::ProcedureDef& proc = En().procedures[1];
  ASSERT_EQ(vtk::ParseRequest(proc, Req(request), *args), 0u);
  // The last byte of the alternate name is the record's byte 317.
  args->p[1].find.cAlternateFileName[13] = 'Z';
  Bytes reply;
  vtk::BuildReply(proc, *args, 0x01020304, reply);
  ASSERT_EQ(reply.size(), 324u);
  EXPECT_EQ(reply[317], 'Z');
  EXPECT_EQ(reply[318], 0);
  EXPECT_EQ(reply[319], 0);
  // Byte 320 starts the result, whose low byte 04 comes first in little-endian order.
  EXPECT_EQ(reply[320], 4);
}

// The same values written in either byte order must parse to equal parameters. BuildReply takes no
// byte order, so both replies must also match.
TEST(WireLayout, BigEndianRequestsParseLikeLittleEndianOnes) {
  struct Case {
    const InterfaceDef& def;
    int opnum;
    std::function<W(W)> write;
  };
  const Case cases[] = {
      {V12(), 11, [](W w) { return w.l(-9).l(0x01020304).l(3).cv(1000, Text("abc")); }},
      {V12(), 13, [](W w) { return w.l(9).l(2).l(4).l(1).l(-2).l(3).l(4); }},
      {V12(), 7, [](W w) { return w.str("user").str("machine:1"); }},
      {En(), 4, [](W w) { return w.l(77).ptr(true).l(2).ptr(true).conf({1, 2}); }},
  };
  for (const Case& c : cases) {
    const vtk::ProcedureDef& proc = c.def.procedures[c.opnum];
    SCOPED_TRACE(proc.name);
    // write takes W by value, so each call starts from an empty writer of the chosen order.
    Bytes le = c.write(W(true)).b, be = c.write(W(false)).b;
    // Guards against a case whose bytes read the same both ways, which would test nothing.
    ASSERT_NE(le, be);
    auto a = std::make_unique<CallArgs>(), b = std::make_unique<CallArgs>();
    ASSERT_EQ(vtk::ParseRequest(proc, Req(le, true), *a), 0u);
    ASSERT_EQ(vtk::ParseRequest(proc, Req(be, false), *b), 0u);
    Bytes ra, rb;
    vtk::BuildReply(proc, *a, 1, ra);
    vtk::BuildReply(proc, *b, 1, rb);
    EXPECT_EQ(ra, rb);
    // Every parameter field is compared, including the four longs as raw memory.
    for (size_t i = 0; i < proc.params.size(); ++i) {
      EXPECT_EQ(a->p[i].value, b->p[i].value);
      EXPECT_EQ(a->p[i].text, b->p[i].text);
      EXPECT_EQ(a->p[i].chars, b->p[i].chars);
      EXPECT_EQ(0, std::memcmp(a->p[i].longs, b->p[i].longs, sizeof a->p[i].longs));
    }
  }
}

// Each request is short, inconsistent or over a limit. Dispatch must give bad stub data and write
// no reply.
TEST(WireLayout, DataThatDoesNotFitIsBadStubData) {
  struct Case {
    const char* what;
    const InterfaceDef& def;
    int opnum;
    Bytes request;
  };
  const Case cases[] = {
      {"empty request", V12(), 0, {}},
      {"text without the access mode", V12(), 0, W().str("a").b},
      {"text without terminator", V12(), 4, W().l(2).l(0).l(2).raw(Text("ab")).b},
      {"text offset not 0", V12(), 4, W().l(2).l(1).l(1).raw({0}).b},
      {"second text missing", V12(), 7, W().str("bob").b},
      {"read without count", V12(), 1, W().l(1).b},
      {"read of a negative count", V12(), 1, W().l(1).l(-1).b},
      {"write: array count differs from count", V12(), 2, W().l(1).conf(Text("abcde")).l(4).b},
      {"write: fewer bytes than the array count", V12(), 2, W().l(1).l(5).raw(Text("abc")).b},
      {"write: negative count", V12(), 2, W().l(1).conf({}).l(-1).b},
      {"set operation: actual count above maximum", V12(), 11,
       W().l(1).l(1).l(1001).l(1000).l(0).l(1001).raw(Bytes(1001, 1)).b},
      {"set operation: maximum other than 1000", V12(), 11, W().l(1).l(1).l(3).cv(999, Text("abc")).b},
      {"set operation: length differs from data size", V12(), 11, W().l(1).l(1).l(3).cv(1000, Text("ab")).b},
      {"get next: four longs counted as three", V12(), 12, W().l(1).l(3).l(0).l(0).l(0).b},
      {"get next: sizes cut short", V12(), 12, W().l(1).l(4).l(0).l(0).b},
      {"write old: actual count above maximum", V11(), 2, W().l(1).l(kOld).l(0).l(kOld + 1).b},
      {"write old: maximum other than 1,280,000", V11(), 2, W().l(1).cv(5, Text("abcde")).l(5).b},
      {"write old: length differs from count", V11(), 2, W().l(1).cv(kOld, Text("abcd")).l(5).b},
      {"set users list old: short data", V11(), 9, W().l(kOld).l(0).l(10).raw(Text("abc")).b},
      {"find first without pattern", En(), 0, {}},
      {"reserved3: pointer without its long", En(), 3, W().ptr(true).b},
      {"reserved4: buffer count differs from *size", En(), 4, W().l(0).ptr(true).l(2).ptr(true).conf({1}).b},
      {"reserved4: null size but a counted buffer", En(), 4, W().l(0).ptr(false).ptr(true).conf({1}).b},
      {"reserved4: negative size", En(), 4, W().l(0).ptr(true).l(-1).ptr(true).l(-1).b},
      {"reserved4: buffer above 64 KiB", En(), 4,
       W().l(0).ptr(true).l(65537).ptr(true).conf(Bytes(65537, 0)).b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dcerpc::CallInfo call;
    call.call_handle = 1;
    call.opnum = static_cast<uint16_t>(c.opnum);
    // A sentinel byte shows that out was left untouched, neither cleared nor partly written.
    Bytes out = {0xEE};
    EXPECT_EQ(vtk::DispatchCall(c.def, call, Req(c.request), out), kBadStubData);
    EXPECT_EQ(out, Bytes{0xEE});
  }
}

// Handlers get a real pointer for every buffer the wire carries, also one of
// 0 bytes; only an absent unique pointer is null.
TEST(WireLayout, EmptyBuffersAreNotNullPointers) {
  struct Case {
    const InterfaceDef& def;
    int opnum;
    Bytes request;
    int param;
  };
  const Case cases[] = {
      {V12(), 1, W().l(1).l(0).b, 1},
      {V12(), 2, W().l(1).conf({}).l(0).b, 1},
      {V12(), 9, W().conf({}).l(0).b, 0},
      {V12(), 8, W().l(0).b, 0},
      {En(), 4, W().l(0).ptr(true).l(0).ptr(true).conf({}).b, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def.procedures[c.opnum].name);
    auto args = std::make_unique<CallArgs>();
    ASSERT_EQ(vtk::ParseRequest(c.def.procedures[c.opnum], Req(c.request), *args), 0u);
    // An empty std::vector may return null from data(), so this passes only if ParseRequest gives
    // each wire buffer storage even at 0 bytes.
    EXPECT_NE(args->p[c.param].chars.data(), nullptr);
  }
}

// The client's count is checked when parsing. One over kMaxClientBuffer on GetUsersList is refused
// with RPC_S_OUT_OF_MEMORY, while exactly the limit parses on KDULGetList.
TEST(WireLayout, ClientBuffersAboveTheLimitAreRefusedAsOutOfMemory) {
  auto args = std::make_unique<CallArgs>();
  Bytes request = W().l(vtk::kMaxClientBuffer + 1).b;
  EXPECT_EQ(vtk::ParseRequest(V12().procedures[8], Req(request), *args), dcerpc::RPC_S_OUT_OF_MEMORY);
  request = W().l(vtk::kMaxClientBuffer).b;
  EXPECT_EQ(vtk::ParseRequest(V12().procedures[10], Req(request), *args), 0u);
}

// The biggest legal request of each interface fits its max_request_bytes.
TEST(WireLayout, BiggestLegalRequestsFitTheInterfaceLimits) {
  // The largest WriteFileOld: its handle, a full varying array (12 header bytes plus 1,280,000),
  // and the count.
  Bytes old_write = W().l(1).cv(kOld, Bytes(kOld, 1)).l(kOld).b;
  EXPECT_LE(old_write.size(), V11().max_request_bytes);
  // The largest EnumReserved4 request: the first long, the size pointer and its value, and a
  // buffer of kMaxReservedBuffer bytes.
  Bytes reserved = W().l(0).ptr(true).l(vtk::kMaxReservedBuffer).ptr(true)
                       .conf(Bytes(vtk::kMaxReservedBuffer, 0)).b;
  EXPECT_LE(reserved.size(), En().max_request_bytes);
  EXPECT_GE(V12().max_request_bytes, uint32_t(vtk::kMaxClientBuffer) + 12);
}

// Minimal legal request of a procedure, from its declaration.
Bytes MinimalRequest(const vtk::ProcedureDef& proc) {
  // Writes the smallest value each input form accepts; forms left to the default write nothing.
  // Varying arrays use the parameter's fixed maximum, because the parser refuses any other, and
  // the four longs carry their count of 4.
  W w;
  for (const vtk::ParamDef& p : proc.params) {
    switch (p.form) {
      case vtk::Form::kLong: w.l(0); break;
      case vtk::Form::kText: w.str(""); break;
      case vtk::Form::kInChars: w.conf({}); break;
      case vtk::Form::kInCharsVarying: w.cv(p.fixed, {}); break;
      case vtk::Form::kInOutLongs4: w.l(4).l(0).l(0).l(0).l(0); break;
      case vtk::Form::kInOutUniqueLong:
      case vtk::Form::kInOutUniqueChars: w.ptr(false); break;
      default: break;
    }
  }
  return w.b;
}

// Every procedure gets its minimal request. Only the KDUL and EnumReserved procedures have
// handlers; the rest give kPendingHandlerStatus with an empty reply. 23 is ten from each
// 15-procedure interface plus three from Enum.
TEST(Dispatch, ProceduresWithoutHandlersAnswerTheirFault) {
  int pending = 0;
  for (const InterfaceDef* def : {&V11(), &En(), &V12()}) {
    for (size_t op = 0; op < def->procedures.size(); ++op) {
      const vtk::ProcedureDef& proc = def->procedures[op];
      SCOPED_TRACE(proc.name);
      Bytes request = MinimalRequest(proc);
      dcerpc::CallInfo call;
      call.call_handle = 77;
      call.opnum = static_cast<uint16_t>(op);
      Bytes out;
      uint32_t status = vtk::DispatchCall(*def, call, Req(request), out);
      const std::string name = proc.name;
      bool served = name.starts_with("TBRpcVTKEnumReserved") || name.starts_with("TBRpcVTKKDUL");
      if (served) {
        EXPECT_EQ(status, 0u);
      } else {
        EXPECT_EQ(status, vtk::kPendingHandlerStatus);
        EXPECT_TRUE(out.empty());
        ++pending;
      }
    }
  }
  EXPECT_EQ(pending, 23);
}

// The reserved procedures hand back their in-out parameters as received, with result 0. A null
// pointer stays null in the reply.
TEST(Dispatch, ReservedProceduresEchoTheirParametersAndGiveZero) {
  struct Case {
    const char* what;
    int opnum;
    Bytes request;
    Bytes reply;
  };
  const Case cases[] = {
      {"value", 3, W().ptr(true).l(-5).b, W().ptr(true).l(-5).l(0).b},
      {"null value", 3, W().ptr(false).b, W().ptr(false).l(0).b},
      {"size and buffer", 4, W().l(3).ptr(true).l(2).ptr(true).conf({9, 8}).b,
       W().ptr(true).l(2).ptr(true).conf({9, 8}).l(0).b},
      {"size without buffer", 4, W().l(3).ptr(true).l(5).ptr(false).b, W().ptr(true).l(5).ptr(false).l(0).b},
      {"neither", 4, W().l(3).ptr(false).ptr(false).b, W().ptr(false).ptr(false).l(0).b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dcerpc::CallInfo call;
    call.call_handle = 5;
    call.opnum = static_cast<uint16_t>(c.opnum);
    Bytes out;
    ASSERT_EQ(vtk::DispatchCall(En(), call, Req(c.request), out), 0u);
    EXPECT_EQ(out, c.reply);
  }
}

// Opnum 5 is one past Enum's five procedures. Outside a call no binding resolves and there is no
// current call.
TEST(Dispatch, OpnumOutOfRangeAndBindingsOutsideACall) {
  dcerpc::CallInfo call;
  call.call_handle = 1;
  call.opnum = 5;
  Bytes out;
  EXPECT_EQ(vtk::DispatchCall(En(), call, Req({}), out), dcerpc::NCA_S_OP_RNG_ERROR);
  vtk::ClientBindingParts parts;
  EXPECT_FALSE(vtk::ResolveClientBinding(1, &parts));
  EXPECT_EQ(vtk::CurrentCall(), nullptr);
}

}  // namespace

namespace {

// What a handler saw of its call through the binding resolver.
struct Seen {
  // other_handle_resolved starts true, so only the handler's own attempt can make it false.
  bool resolved = false;
  vtk::ClientBindingParts parts;
  bool other_handle_resolved = true;
};
// The handler lambda captures nothing, so it reports through this global.
Seen g_seen;

TEST(Dispatch, HandlersResolveTheirOwnBindingToTheCallersAddress) {
  // A one-procedure interface with Enum's identity and a 64-byte request limit, whose handler only
  // resolves bindings.
  vtk::InterfaceDef def{"Probe", vtk::EnumInterface().id, {}, 64};
  def.procedures.push_back({"Probe", {{"value", vtk::Form::kLong}}, [](vtk::RpcBinding b, CallArgs&) {
                              g_seen.resolved = vtk::ResolveClientBinding(b, &g_seen.parts);
                              vtk::ClientBindingParts other;
                              // A handle other than the call's own must not resolve, even during
                              // the call.
                              g_seen.other_handle_resolved = vtk::ResolveClientBinding(b + 1, &other);
                              return int32_t{0};
                            }});
  dcerpc::CallInfo call;
  // The call's handle, which must stop resolving once the call has ended.
  call.call_handle = 0x1234;
  call.protseq = "ncacn_ip_tcp";
  call.network_address = "192.0.2.7";
  call.endpoint = "34346";
  Bytes out;
  Bytes request = W().l(1).b;
  ASSERT_EQ(vtk::DispatchCall(def, call, Req(request), out), 0u);
  EXPECT_TRUE(g_seen.resolved);
  EXPECT_FALSE(g_seen.other_handle_resolved);
  EXPECT_EQ(g_seen.parts.network_address, "192.0.2.7");
  EXPECT_EQ(g_seen.parts.protseq, "ncacn_ip_tcp");
  EXPECT_EQ(g_seen.parts.endpoint, "34346");
  // Once the call has ended, its handle no longer resolves.
  vtk::ClientBindingParts after;
  EXPECT_FALSE(vtk::ResolveClientBinding(0x1234, &after));
}

}  // namespace
