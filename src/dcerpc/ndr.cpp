/*
 * Implements the two NDR cursors. NdrPull routes every read through one bounds check in Take and
 * aligns each integer to its own size, so the composite readers (conformant, varying and string
 * arrays) fail as a whole when any of their fields runs out. NdrPush appends the same layouts in
 * little-endian order and pads with zero bytes. The write side never fails and keeps no error
 * state.
 */
#include "dcerpc/ndr.h"

#include <cstring>

namespace dcerpc {

namespace {
constexpr uint32_t kReferentId = 0x00020000;
}  // namespace

bool NdrPull::Take(size_t n, const uint8_t** p) {
  // The test is written as a subtraction so it cannot overflow. pos_ only grows by amounts that
  // passed this test, so data_.size() - pos_ is always the count of unread bytes.
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return false;
  }
  *p = data_.data() + pos_;
  pos_ += n;
  return true;
}

bool NdrPull::Align(size_t n) {
  if (!ok_) return false;
  // For example, at offset 5 with n = 4 the pad is (4 - 1) % 4 = 3. At offset 8 it is (4 - 0) % 4
  // = 0, because the outer modulo turns a full step into no padding.
  size_t pad = (n - pos_ % n) % n;
  const uint8_t* p;
  return Take(pad, &p);
}

bool NdrPull::U8(uint8_t* v) {
  const uint8_t* p;
  if (!Take(1, &p)) return false;
  *v = p[0];
  return true;
}

bool NdrPull::U16(uint16_t* v) {
  const uint8_t* p;
  // The padding is consumed before the two bytes are read. Big-endian data takes its high byte
  // first.
  if (!Align(2) || !Take(2, &p)) return false;
  *v = little_endian_ ? static_cast<uint16_t>(p[0] | p[1] << 8)
                      : static_cast<uint16_t>(p[1] | p[0] << 8);
  return true;
}

bool NdrPull::U32(uint32_t* v) {
  const uint8_t* p;
  if (!Align(4) || !Take(4, &p)) return false;
  if (little_endian_) {
    *v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  } else {
    *v = uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
  }
  return true;
}

bool NdrPull::I32(int32_t* v) {
  uint32_t u;
  if (!U32(&u)) return false;
  *v = static_cast<int32_t>(u);
  return true;
}

bool NdrPull::Bytes(size_t n, std::span<const uint8_t>* view) {
  const uint8_t* p;
  if (!Take(n, &p)) return false;
  *view = std::span<const uint8_t>(p, n);
  return true;
}

bool NdrPull::ConformantBytes(uint32_t* max_count, std::span<const uint8_t>* elements) {
  // The maximum count doubles as the element count. A count larger than what remains fails inside
  // Bytes and sets the sticky error.
  return U32(max_count) && Bytes(*max_count, elements);
}

bool NdrPull::ConformantVaryingBytes(uint32_t* max_count, uint32_t* actual_count,
                                     std::span<const uint8_t>* elements) {
  uint32_t offset = 0;
  if (!U32(max_count) || !U32(&offset) || !U32(actual_count)) return false;
  // A nonzero offset is refused rather than skipped. So is an actual count above the maximum.
  if (offset != 0 || *actual_count > *max_count) {
    ok_ = false;
    return false;
  }
  return Bytes(*actual_count, elements);
}

bool NdrPull::String(std::string* text) {
  uint32_t max_count = 0, actual = 0;
  std::span<const uint8_t> chars;
  if (!ConformantVaryingBytes(&max_count, &actual, &chars)) return false;
  // For example, "ab" arrives as counts 3, 0, 3 and then the bytes a, b, 0. Only actual - 1 = 2
  // characters are kept.
  if (actual == 0 || chars[actual - 1] != 0) {
    ok_ = false;
    return false;
  }
  // The characters are copied as raw bytes. A zero byte inside the string, before the terminator,
  // stays in text.
  text->assign(reinterpret_cast<const char*>(chars.data()), actual - 1);
  return true;
}

bool NdrPull::UniquePointer(bool* present) {
  uint32_t id = 0;
  if (!U32(&id)) return false;
  *present = id != 0;
  return true;
}

void NdrPush::Align(size_t n) {
  // Padding counts from base_, so bytes that were already in the vector do not shift this cursor's
  // alignment.
  size_t pad = (n - offset() % n) % n;
  out_.insert(out_.end(), pad, 0);
}

void NdrPush::U8(uint8_t v) { out_.push_back(v); }

void NdrPush::U16(uint16_t v) {
  Align(2);
  // The output is little-endian whatever byte order the request used, which matches the label
  // NdrPush's callers are expected to send.
  out_.push_back(static_cast<uint8_t>(v));
  out_.push_back(static_cast<uint8_t>(v >> 8));
}

void NdrPush::U32(uint32_t v) {
  Align(4);
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  out_.insert(out_.end(), b, b + 4);
}

void NdrPush::Bytes(std::span<const uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void NdrPush::Zeros(size_t n) { out_.insert(out_.end(), n, 0); }

void NdrPush::ConformantBytes(std::span<const uint8_t> elements) {
  U32(static_cast<uint32_t>(elements.size()));
  Bytes(elements);
}

void NdrPush::ConformantVaryingBytes(uint32_t max_count, std::span<const uint8_t> elements) {
  U32(max_count);
  // The offset is always written as 0, the only offset NdrPull accepts.
  U32(0);
  U32(static_cast<uint32_t>(elements.size()));
  Bytes(elements);
}

void NdrPush::String(std::string_view text) {
  // The counts include the terminator: "ab" is written as 3, 0, 3, then a, b, 0.
  uint32_t n = static_cast<uint32_t>(text.size() + 1);
  U32(n);
  U32(0);
  U32(n);
  out_.insert(out_.end(), text.begin(), text.end());
  out_.push_back(0);
}

// Every present pointer gets the same nonzero referent identifier.
void NdrPush::UniquePointer(bool present) { U32(present ? kReferentId : 0); }

}  // namespace dcerpc
