// Feeds arbitrary bytes to the request reader, split into reads of varying
// size, and checks what must hold for any input: no crash, no read beyond
// the line buffer, and every failure is one of the protocol's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipe/protocol.h"

namespace {

class FuzzReader : public quillon::ByteReader {
 public:
  FuzzReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  quillon::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n > 65536) std::abort();
    if (pos_ == size_) return quillon::fail(quillon::errEndOfStream);
    // The first byte of each read chooses how much this read hands over.
    std::size_t want = 1 + (data_[pos_] % 97) * 700;
    if (want > n) want = n;
    if (want > size_ - pos_) want = size_ - pos_;
    for (std::size_t i = 0; i < want; ++i) buf[i] = static_cast<char>(data_[pos_ + i]);
    pos_ += want;
    return want;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader reader(data, size);
  quillon::LineReader lines(reader);
  for (int i = 0; i < 64; ++i) {
    auto r = quillon::readRequest(lines);
    if (r) {
      // Whatever decoded can be echoed back through the writer.
      quillon::message m;
      m.error = r->cmd + r->core + r->home + r->config;
      if (quillon::encodeMessage(m).find('\n') != std::string::npos) std::abort();
      continue;
    }
    const quillon::Error& e = r.error();
    if (e.is(quillon::errBadRequest)) continue;
    if (e.is(quillon::errEndOfStream) || e.is(quillon::errLineTooLong)) break;
    std::abort();  // no other failure can come from an in-memory stream
  }
  return 0;
}
