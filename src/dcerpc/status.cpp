// UUID text form and the runtime's status messages.
#include <cstdio>

#include "dcerpc/server.h"

namespace dcerpc {

namespace {
// Maps one hex character, in either case, to its value 0–15. Any other character gives -1, which
// Parse treats as a reject.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Uuid> Uuid::Parse(std::string_view t) {
  // A 38-character braced form is cut to its inner 36 characters. Braces on any other length are
  // left in place and fail the length check below.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  // Requires the 8-4-4-4-12 layout, with hyphens at offsets 8, 13, 18 and 23.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  uint8_t b[16];
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Steps over a hyphen before reading the next pair. pos only lands on those offsets when a
    // group ends; for example, after byte 3 pos is 8.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
    int hi = HexDigit(t[pos]), lo = HexDigit(t[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high digit first. For example, "a7" gives 10<<4 | 7 = 0xA7.
    b[i] = uint8_t(hi << 4 | lo);
    pos += 2;
  }
  Uuid u;
  // The first three groups are read big-endian in text order, so "01234567-..." gives time_low
  // 0x01234567.
  u.time_low = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  u.time_mid = uint16_t(b[4] << 8 | b[5]);
  u.time_hi_and_version = uint16_t(b[6] << 8 | b[7]);
  // The last two groups stay as eight bytes in text order.
  for (int i = 0; i < 8; ++i) u.clock_seq_and_node[i] = b[8 + i];
  return u;
}

std::string Uuid::ToString() const {
  char buf[40];
  const uint8_t* n = clock_seq_and_node;
  // Writes lowercase hex with no braces: 36 characters plus the terminator, so the 40-byte buffer
  // always suffices. The zero-padded widths let Parse read the output back to the same value.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", time_low, time_mid,
                time_hi_and_version, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
  return buf;
}

// Returns a fixed message for each runtime status, and several NCA_S codes share the text of their
// RPC_S counterparts. An unknown code gives an empty string, never null.
const char* StatusMessage(uint32_t status) {
  switch (status) {
    case RPC_S_OK: return "The operation completed successfully.";
    case RPC_S_OUT_OF_MEMORY: return "Not enough memory resources are available to complete this operation.";
    case RPC_S_INVALID_STRING_BINDING: return "The string binding is invalid.";
    case RPC_S_PROTSEQ_NOT_SUPPORTED: return "The RPC protocol sequence is not supported.";
    case RPC_S_INVALID_RPC_PROTSEQ: return "The RPC protocol sequence is invalid.";
    case RPC_S_INVALID_ENDPOINT_FORMAT: return "The endpoint format is invalid.";
    case RPC_S_ALREADY_REGISTERED: return "The object universal unique identifier (UUID) has already been registered.";
    case RPC_S_TYPE_ALREADY_REGISTERED: return "The type universal unique identifier (UUID) has already been registered.";
    case RPC_S_ALREADY_LISTENING: return "The RPC server is already listening.";
    case RPC_S_NOT_LISTENING: return "The RPC server is not listening.";
    case RPC_S_UNKNOWN_IF: return "The interface is unknown.";
    case RPC_S_NO_BINDINGS: return "There are no bindings.";
    case RPC_S_CANT_CREATE_ENDPOINT: return "The endpoint cannot be created.";
    case RPC_S_SERVER_TOO_BUSY: return "The RPC server is too busy to complete this operation.";
    case RPC_S_CALL_FAILED: return "The remote procedure call failed.";
    case RPC_S_PROTOCOL_ERROR: return "A remote procedure call (RPC) protocol error occurred.";
    case RPC_S_UNSUPPORTED_TRANS_SYN: return "The transfer syntax is not supported by the RPC server.";
    case RPC_S_DUPLICATE_ENDPOINT: return "The endpoint is a duplicate.";
    case RPC_S_PROCNUM_OUT_OF_RANGE: return "The procedure number is out of range.";
    case EPT_S_CANT_PERFORM_OP: return "The endpoint mapper database entry could not be created.";
    case EPT_S_NOT_REGISTERED: return "There are no more endpoints available from the endpoint mapper.";
    case RPC_X_BAD_STUB_DATA: return "The stub received bad data.";
    case RPC_S_CALL_CANCELLED: return "The remote procedure call was cancelled.";
    case NCA_S_OP_RNG_ERROR: return "The procedure number is out of range.";
    case NCA_S_UNK_IF: return "The interface is unknown.";
    case NCA_S_PROTO_ERROR: return "A remote procedure call (RPC) protocol error occurred.";
    case NCA_S_SERVER_TOO_BUSY: return "The RPC server is too busy to complete this operation.";
    case NCA_S_FAULT_REMOTE_NO_MEMORY: return "Not enough memory resources are available to complete this operation.";
    default: return "";
  }
}

}  // namespace dcerpc
