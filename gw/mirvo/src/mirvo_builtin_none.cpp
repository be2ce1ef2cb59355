// The build embeds no satellite antenna file: the built-in item is empty.
#include <cstdint>

namespace mirvo {
extern const unsigned char BuiltinSvAtxData[];
extern const uint32_t BuiltinSvAtxDataSize;
const unsigned char BuiltinSvAtxData[] = {0};
const uint32_t BuiltinSvAtxDataSize = 0;
}  // namespace mirvo
