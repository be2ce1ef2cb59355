// Base64 in the RFC 4648 alphabet with "=" fill, for NTRIP credentials and
// the service's metadata files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirvo {

// Characters for len input bytes: 4 * ceil(len / 3).
constexpr size_t Base64EncodedLength(size_t len) { return (len + 2) / 3 * 4; }
// Upper bound of the bytes a text of len characters decodes to.
constexpr size_t Base64DecodedMaxLength(size_t len) { return len / 4 * 3; }

// Encodes len bytes into text, which must hold Base64EncodedLength(len)
// characters and a terminating zero; *text_len (may be null) receives the
// character count. Always 0.
int Base64Encode(size_t len, const uint8_t* data, size_t* text_len, char* text);

// Decodes len characters into out, which must hold
// Base64DecodedMaxLength(len) bytes and a terminating zero; *count (may be
// null) receives the byte count. "=" counts as 0 anywhere; a group whose
// third character is "=" gives 1 byte, else one whose fourth is "=" 2 bytes.
// 0; -1 when len is not a multiple of 4; -2 for a character outside the
// alphabet (the groups before it are written, *count is untouched).
int Base64Decode(size_t len, const char* text, size_t* count, uint8_t* out);

}  // namespace mirvo
