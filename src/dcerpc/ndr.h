// NDR 2.0 push and pull cursors over stub data.
//
// NdrPull reads a request in the byte order of its data representation label;
// NdrPush writes little-endian NDR. Both carry a sticky error: once a read
// runs past the end or a count does not fit, every later operation fails and
// ok() stays false, so a caller may read a whole layout and check once.
// Alignment is relative to the start of the stub data, as NDR requires.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dcerpc {

class NdrPull {
 public:
  explicit NdrPull(std::span<const uint8_t> data, bool little_endian = true)
      : data_(data), little_endian_(little_endian) {}

  bool ok() const { return ok_; }
  size_t offset() const { return pos_; }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  // Marks the cursor failed (for checks made by the caller).
  void Fail() { ok_ = false; }

  // Skips to the next multiple of n (1, 2, 4 or 8) from the start.
  bool Align(size_t n);
  bool U8(uint8_t* v);
  bool U16(uint16_t* v);    // aligned to 2
  bool U32(uint32_t* v);    // aligned to 4
  bool I32(int32_t* v);     // aligned to 4
  // n bytes, unaligned; the view stays valid as long as the request data.
  bool Bytes(size_t n, std::span<const uint8_t>* view);

  // Conformant array of bytes: maximum count, then that many bytes.
  bool ConformantBytes(uint32_t* max_count, std::span<const uint8_t>* elements);
  // Conformant varying array of bytes: maximum count, offset, actual count,
  // then actual count bytes. Refused unless offset is 0 and actual <= max.
  bool ConformantVaryingBytes(uint32_t* max_count, uint32_t* actual_count,
                              std::span<const uint8_t>* elements);
  // [string] char *: a conformant varying array whose counts include the
  // terminating zero. Refused when the actual count is 0 or the last element
  // is not 0. *text receives the characters before the terminator.
  bool String(std::string* text);
  // Unique pointer: the referent identifier; *present is false for 0.
  bool UniquePointer(bool* present);

 private:
  bool Take(size_t n, const uint8_t** p);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool little_endian_;
  bool ok_ = true;
};

class NdrPush {
 public:
  // Appends to out (which may already hold bytes: alignment counts from
  // the first byte written by this cursor).
  explicit NdrPush(std::vector<uint8_t>& out) : out_(out), base_(out.size()) {}

  size_t offset() const { return out_.size() - base_; }
  void Align(size_t n);  // zero padding
  void U8(uint8_t v);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Bytes(std::span<const uint8_t> bytes);
  void Zeros(size_t n);

  void ConformantBytes(std::span<const uint8_t> elements);
  // Maximum count max_count, offset 0, actual count elements.size().
  void ConformantVaryingBytes(uint32_t max_count, std::span<const uint8_t> elements);
  // text plus its terminating zero, as a conformant varying string.
  void String(std::string_view text);
  void UniquePointer(bool present);  // referent identifier 0x00020000 or 0

 private:
  std::vector<uint8_t>& out_;
  size_t base_;
};

}  // namespace dcerpc
