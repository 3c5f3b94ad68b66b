// zlib stream compression for request and response bodies.
//
// Pure functions, thread-safe. Inflate refuses output beyond `maxOutput` (a
// decompression bomb costs at most that much memory) and damaged streams; both
// throw ZlibError with a short message.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace px {

class ZlibError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The stream is (so far) sound but inflates beyond maxOutput.
class ZlibTooLarge : public ZlibError {
 public:
  using ZlibError::ZlibError;
};

// level: -1 library default, 0..9.
std::string ZlibCompress(std::string_view data, int level);
std::string ZlibInflate(std::string_view stream, std::size_t maxOutput);

// True when `data` is mostly compressed (or random) bytes already, judged from the byte
// spread of a sample and a quick deflate of a stretch: deflating it again would cost time and
// save nothing. The one such check for rows and call bodies alike. Cheap (tens of
// microseconds whatever the size); short data is never judged compressed.
bool LooksCompressed(std::string_view data);
// ZlibCompress, except that data that LooksCompressed is stored (level 0): still a zlib
// stream, which any reader inflates unchanged.
std::string ZlibPack(std::string_view data, int level);

}  // namespace px
