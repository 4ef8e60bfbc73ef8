// In-memory byte streams for protocol tests: a reader that hands out its
// data in fixed-size pieces and then ends (or fails), and a writer that
// records each write.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pipe/stream.h"

namespace quillon::test {

class MemReader : public ByteReader {
 public:
  explicit MemReader(std::string data, std::size_t piece = 4096, Error atEnd = errEndOfStream)
      : data_(std::move(data)), piece_(piece), atEnd_(std::move(atEnd)) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) return fail(atEnd_);
    const std::size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    maxAsk_ = std::max(maxAsk_, n);
    return k;
  }

  std::size_t maxAsk() const { return maxAsk_; }

 private:
  std::string data_;
  std::size_t piece_;
  Error atEnd_;
  std::size_t pos_ = 0;
  std::size_t maxAsk_ = 0;
};

class MemWriter : public ByteWriter {
 public:
  Error write(std::string_view data) override {
    if (failWith) return failWith;
    writes.emplace_back(data);
    return Error();
  }
  std::vector<std::string> writes;
  Error failWith;
};

}  // namespace quillon::test
