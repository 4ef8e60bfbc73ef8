// A small byte-stream interface, so that protocol code runs over a real pipe
// connection on Windows and over in-memory streams in portable tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillon {

// The plain end-of-stream condition: the peer closed its end cleanly.
extern const Error errEndOfStream;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most n bytes into buf. Returns the count (> 0), or
  // errEndOfStream at a clean end, or the transport's error.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` in one call to the transport.
  virtual Error write(std::string_view data) = 0;
};

// A buffered line reader with a fixed buffer: a line longer than the buffer
// (its line feed included) is refused, so memory stays bounded whatever the
// peer sends.
class LineReader {
 public:
  explicit LineReader(ByteReader& source, std::size_t capacity = 65536);

  // Returns the next line including its line feed. Fails with errLineTooLong
  // when the buffer fills before a line feed, with errEndOfStream when the
  // stream ends first (whatever partial line was received), or with the
  // transport's error.
  Result<std::string> readLine();

 private:
  ByteReader& src_;
  std::string buf_;
  std::size_t start_ = 0;  // first unread byte in buf_
  std::size_t end_ = 0;    // one past the last valid byte in buf_
};

extern const Error errLineTooLong;

}  // namespace quillon
