#include "installer/zip_entry_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kavrel::zip {
namespace {

// zlib counts in uInt; no single call is given more than this.
constexpr std::size_t kMaxZlibChunk = 1u << 30;

Error crc_mismatch() { return Error("CRC-32 check failed"); }
Error data_cut_off() { return Error("ZIP entry data ends before its compressed size: the file is shorter than its directory says"); }

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::byte> bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// The compressed bytes of one entry, read from the file in large blocks.
class BlockSource {
 public:
  explicit BlockSource(EntryData data) : data_(std::move(data)), left_(data_.compressed_size) {}

  const EntryData& data() const { return data_; }
  std::uint64_t left() const { return left_; }

  // Fills `out` (at most left() bytes) straight from the file.
  Status read_into(std::span<std::byte> out) {
    KAVREL_TRY_ASSIGN(auto n, data_.file->read_at(data_.offset + consumed(), out));
    if (n != out.size()) return data_cut_off();
    left_ -= out.size();
    return success();
  }

  // The next block, at most kReadBlockSize bytes; empty when nothing is left.
  Result<std::span<const std::byte>> next_block() {
    if (block_.empty()) block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlockSize, left_)));
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), left_));
    const std::span<std::byte> out(block_.data(), want);
    KAVREL_TRY(read_into(out));
    return std::span<const std::byte>(out);
  }

 private:
  std::uint64_t consumed() const { return data_.compressed_size - left_; }

  EntryData data_;
  std::uint64_t left_;
  std::vector<std::byte> block_;
};

class StoredReader final : public ZipEntryReader {
 public:
  explicit StoredReader(EntryData data) : source_(std::move(data)) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    if (failed_) return *failed_;
    if (buffer.empty()) return std::size_t{0};
    if (pending_.empty() && source_.left() == 0) {
      if (!checked_) {
        if (crc_ != source_.data().crc32) return fail(crc_mismatch());
        checked_ = true;
      }
      return std::size_t{0};
    }
    std::size_t n = 0;
    if (!pending_.empty()) {
      n = std::min(buffer.size(), pending_.size());
      std::memcpy(buffer.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
    } else if (buffer.size() >= kReadBlockSize / 4) {
      // A large buffer is filled straight from the file.
      n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), source_.left()));
      if (Status s = source_.read_into(buffer.first(n)); !s) return fail(s.take_error());
    } else {
      auto block = source_.next_block();
      if (!block) return fail(block.take_error());
      pending_ = *block;
      return read(buffer);
    }
    crc_ = crc_update(crc_, buffer.first(n));
    return n;
  }

 private:
  Error fail(Error e) {
    failed_ = e;
    return e;
  }

  BlockSource source_;
  std::span<const std::byte> pending_;
  std::uint32_t crc_ = 0;
  bool checked_ = false;
  std::optional<Error> failed_;  // a failed reader keeps failing
};

class DeflateReader final : public ZipEntryReader {
 public:
  explicit DeflateReader(EntryData data) : out_left_(data.uncompressed_size), source_(std::move(data)) {}
  DeflateReader(const DeflateReader&) = delete;
  DeflateReader& operator=(const DeflateReader&) = delete;
  ~DeflateReader() override {
    if (initialised_) inflateEnd(&stream_);
  }

  Status init() {
    // Negative window bits: raw deflate, no zlib header or trailer, as ZIP stores it.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return Error("Cannot start the deflate decoder: out of memory");
    initialised_ = true;
    return success();
  }

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    if (failed_) return *failed_;
    if (finished_) return std::size_t{0};
    if (out_left_ == 0) {
      if (Status s = finish(); !s) return fail(s.take_error());
      return std::size_t{0};
    }
    if (buffer.empty()) return std::size_t{0};
    // Never more than the declared size: a stream that goes on is caught by finish().
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>({buffer.size(), out_left_, kMaxZlibChunk}));
    stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream_.avail_out = static_cast<uInt>(want);
    while (stream_.avail_out == want && !stream_end_) {
      if (Status s = step(); !s) return fail(s.take_error());
    }
    const std::size_t produced = want - stream_.avail_out;
    crc_ = crc_update(crc_, buffer.first(produced));
    out_left_ -= produced;
    if (stream_end_ && out_left_ > 0) return fail(Error("ZIP entry inflates to less than its declared size"));
    return produced;
  }

 private:
  // One inflate call, with more input first when it has used up what it had.
  Status step() {
    if (stream_.avail_in == 0 && source_.left() > 0) {
      KAVREL_TRY_ASSIGN(auto block, source_.next_block());
      // zlib takes non-const input without ZLIB_CONST; it does not write to it.
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(block.data()));
      stream_.avail_in = static_cast<uInt>(block.size());
    }
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    switch (rc) {
      case Z_OK:
        return success();
      case Z_STREAM_END:
        stream_end_ = true;
        return success();
      case Z_BUF_ERROR:
        // No progress possible: all compressed bytes are in and the stream has not ended.
        if (stream_.avail_in == 0 && source_.left() == 0) return Error("Deflate data ends early");
        return Error("Damaged deflate data");
      case Z_DATA_ERROR:
        return Error(std::string("Damaged deflate data: ") + (stream_.msg ? stream_.msg : "invalid stream"));
      case Z_MEM_ERROR:
        return Error("Deflate decoder out of memory");
      default:
        return Error("Damaged deflate data");
    }
  }

  // All declared bytes are out: the stream must end here without another byte, and the CRC match.
  Status finish() {
    std::byte extra{};
    while (!stream_end_) {
      stream_.next_out = reinterpret_cast<Bytef*>(&extra);
      stream_.avail_out = 1;
      if (Status s = step(); !s) return s;
      if (stream_.avail_out == 0) return Error("ZIP entry inflates beyond its declared size");
    }
    if (crc_ != source_.data().crc32) return crc_mismatch();
    finished_ = true;
    return success();
  }

  Error fail(Error e) {
    failed_ = e;
    return e;
  }

  std::uint64_t out_left_;
  BlockSource source_;
  z_stream stream_{};
  bool initialised_ = false;
  bool stream_end_ = false;
  bool finished_ = false;
  std::uint32_t crc_ = 0;
  std::optional<Error> failed_;  // a failed reader keeps failing
};

}  // namespace

std::unique_ptr<ZipEntryReader> stored_entry_reader(EntryData data) {
  return std::make_unique<StoredReader>(std::move(data));
}

Result<std::unique_ptr<ZipEntryReader>> deflate_entry_reader(EntryData data) {
  auto reader = std::make_unique<DeflateReader>(std::move(data));
  KAVREL_TRY(reader->init());
  return std::unique_ptr<ZipEntryReader>(std::move(reader));
}

}  // namespace kavrel::zip
