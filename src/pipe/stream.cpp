/*
 * Splits bytes from a ByteReader into lines held in a fixed buffer of capacity bytes, returning
 * each line with its line feed and keeping any bytes after it for the next call.
 */
#include "pipe/stream.h"

#include <cstring>

namespace quillon {

const Error errEndOfStream("EOF");
const Error errLineTooLong("request too large");

LineReader::LineReader(ByteReader& source, std::size_t capacity) : src_(source), buf_(capacity, '\0') {}

Result<std::string> LineReader::readLine() {
  std::size_t scanned = start_;
  while (true) {
    // scanned skips the bytes already searched in an earlier pass of this loop.
    const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      std::string line(buf_.data() + start_, stop - start_);
      start_ = stop;
      return line;
    }
    scanned = end_;
    if (start_ > 0) {
      // Move the partial line to the front to make room.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    // A full buffer with no line feed fails, so a line plus its feed must fit in capacity.
    if (end_ == buf_.size()) return fail(errLineTooLong);
    auto n = src_.read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return fail(n.error());
    end_ += *n;
  }
}

}  // namespace quillon
