/*
 * Streams files into a ZIP archive on a PackageSink. add() puts down a provisional local header,
 * has copy() send the file through Deflater into the sink, then overwrites that header with the
 * resulting CRC, sizes and method. Each finished entry is kept in written_, which finish() turns
 * into the central directory and end records, so finish() has to follow the last add(). Offsets
 * come from sink_.position(), so both methods depend on the order of writes.
 */
#include "check/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <string_view>

#include "support/format.h"

namespace kavrel {
namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr int kDeflateLevel = 6;
constexpr int kMemoryLevel = 8;
constexpr std::uint16_t kMadeBy = 45;  // 4.5, MS-DOS attributes
constexpr std::uint16_t kNeeded = 20;
constexpr std::uint16_t kNeededZip64 = 45;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kDosTime = 0x0000;
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint32_t kFolderAttributes = 0x10;
constexpr std::uint32_t kFileAttributes = 0x20;
constexpr std::uint64_t kSaturated16 = 0xFFFF;
constexpr std::uint64_t kSaturated32 = 0xFFFFFFFF;

class Bytes {
 public:
  Bytes& u16(std::uint64_t v) { return put(v, 2); }
  Bytes& u32(std::uint64_t v) { return put(v, 4); }
  Bytes& u64(std::uint64_t v) { return put(v, 8); }
  Bytes& text(std::string_view s) {
    for (char c : s) out_.push_back(static_cast<std::byte>(c));
    return *this;
  }
  // The ZIP64 extra field: id 1, then the length of the values alone. Two values give 16 here,
  // while the header's extra length is 4 + 16 = 20, as it counts the id and length too.
  Bytes& zip64(std::span<const std::uint64_t> values) {
    if (values.empty()) return *this;
    u16(0x0001).u16(8 * values.size());
    for (std::uint64_t v : values) u64(v);
    return *this;
  }
  std::span<const std::byte> span() const { return out_; }

 private:
  // Appends the low n bytes, lowest first: 0x04034b50 becomes 50 4b 03 04. Higher bits are dropped
  // without an error, so callers check or saturate first.
  Bytes& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::byte>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::byte> out_;
};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint16_t flags_of(std::string_view name) { return is_ascii(name) ? 0 : kFlagUtf8; }

// Both sizes go to the ZIP64 extra, in the local and the central record, for a file of 4 GiB or more.
bool wide_sizes(std::uint64_t size) { return size >= kSaturated32; }

// The header's length depends on `name` and `size` alone, not on `compressed`, `crc` or `method`;
// add() relies on this to overwrite it in place.
Bytes local_header(std::string_view name, std::uint64_t offset, std::uint64_t size, std::uint64_t compressed,
                   std::uint32_t crc, std::uint16_t method) {
  const bool wide = wide_sizes(size);
  std::vector<std::uint64_t> extra;
  if (wide) extra = {size, compressed};
  Bytes b;
  b.u32(0x04034b50).u16(wide || offset >= kSaturated32 ? kNeededZip64 : kNeeded).u16(flags_of(name)).u16(method);
  b.u16(kDosTime).u16(kDosDate).u32(crc);
  b.u32(wide ? kSaturated32 : compressed).u32(wide ? kSaturated32 : size);
  b.u16(name.size()).u16(extra.empty() ? 0 : 4 + 8 * extra.size()).text(name).zip64(extra);
  return b;
}

// Shows the name without its first path component: "game/data/a.bin" becomes "data/a.bin". Without
// a slash, npos + 1 wraps to 0 and the whole name is shown.
Error changed(const PackItem& item) {
  return Error(pack_refusal(std::string(std::string_view(item.name).substr(item.name.find('/') + 1)) +
                            " 在打包时改变了；请在文件不再变化时重新打包"));
}

// Raw deflate (no zlib header or trailer), as ZIP stores it.
class Deflater {
 public:
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  Deflater() = default;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  Status init() {
    if (deflateInit2(&stream_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      return Error("无法启动 deflate 压缩：内存不足");
    ready_ = true;
    return success();
  }
  // Deflates `in` (all of it; `finish` for the last call) into `sink`.
  Status run(std::span<const std::byte> in, bool finish, PackageSink& sink) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    int code = Z_OK;
    // A full output buffer means more may be waiting, so the loop runs until a pass leaves room;
    // the finishing call must also reach Z_STREAM_END. Z_BUF_ERROR is no failure here: that pass
    // had nothing to do.
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
      stream_.avail_out = static_cast<uInt>(out_.size());
      code = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (code == Z_STREAM_ERROR) return Error("deflate 压缩失败");
      KAVREL_TRY(sink.write(std::span(out_).first(out_.size() - stream_.avail_out)));
    } while (stream_.avail_out == 0 || (finish && code != Z_STREAM_END));
    return success();
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::vector<std::byte> out_ = std::vector<std::byte>(kPiece / 4);
};

}  // namespace

// One pass over the file through a newly opened reader. The CRC-32 covers the bytes read, not the
// deflated ones, so a deflating and a storing pass over the same content agree.
Result<std::uint32_t> ZipWriter::copy(const PackItem& item, const OpenItem& open, bool deflate) {
  KAVREL_TRY_ASSIGN(std::unique_ptr<ItemReader> reader, open(item));
  Deflater deflater;
  if (deflate) KAVREL_TRY(deflater.init());
  std::vector<std::byte> piece(kPiece);
  std::uint64_t read = 0;
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    KAVREL_TRY_ASSIGN(const std::size_t got, reader->read(piece));
    if (got == 0) break;
    read += got;
    // Stops a growing file once it passes its listed size; a short one is caught after the loop.
    if (read > item.size) return changed(item);
    const std::span<const std::byte> data = std::span(piece).first(got);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(got));
    KAVREL_TRY(deflate ? deflater.run(data, false, sink_) : sink_.write(data));
  }
  if (read != item.size) return changed(item);
  if (deflate) KAVREL_TRY(deflater.run({}, true, sink_));
  return static_cast<std::uint32_t>(crc);
}

Status ZipWriter::add(const PackItem& item, const OpenItem& open) {
  // The name's length has 16 bits in both records.
  if (item.name.size() > kSaturated16)
    return Error(pack_refusal(format("{}… 的路径超过 65535 字节，ZIP 无法保存", item.name.substr(0, 60))));
  // The offset is taken before the header goes out. For a folder or an empty file these values are
  // final: nothing is read and the header is written once.
  Written entry{item.name, item.folder() ? 0 : item.size, 0, sink_.position(), 0, kStored, item.folder()};
  KAVREL_TRY(sink_.write(local_header(entry.name, entry.offset, entry.size, 0, 0, kStored).span()));
  if (entry.size != 0) {
    const std::uint64_t data_start = sink_.position();
    KAVREL_TRY_ASSIGN(const std::uint32_t crc, copy(item, open, true));
    entry.crc = crc;
    entry.compressed = sink_.position() - data_start;
    if (deflate_is_kept(entry.size, entry.compressed)) {
      entry.method = kDeflated;
    } else {
      // Deflate saved too little: its output is dropped and the file read again, uncompressed.
      // Comparing the CRCs reveals a change that kept the length, which the size checks in copy()
      // do not see.
      KAVREL_TRY(sink_.cut_at(data_start));
      KAVREL_TRY_ASSIGN(const std::uint32_t again, copy(item, open, false));
      if (again != crc) return changed(item);
      entry.compressed = entry.size;
    }
    KAVREL_TRY(sink_.write_at(entry.offset, local_header(entry.name, entry.offset, entry.size, entry.compressed,
                                                         entry.crc, entry.method)
                                                .span()));
  }
  written_.push_back(std::move(entry));
  return success();
}

Status ZipWriter::finish() {
  const std::uint64_t central_offset = sink_.position();
  for (const Written& e : written_) {
    const bool wide = wide_sizes(e.size);
    const bool wide_offset = e.offset >= kSaturated32;
    // Holds only values whose 32-bit fields are saturated, in the order size, compressed, offset.
    // A small file at 5 GiB has just its offset here, an extra of 4 + 8 = 12 bytes.
    std::vector<std::uint64_t> extra;
    if (wide) extra = {e.size, e.compressed};
    if (wide_offset) extra.push_back(e.offset);
    Bytes b;
    b.u32(0x02014b50).u16(kMadeBy).u16(extra.empty() ? kNeeded : kNeededZip64).u16(flags_of(e.name)).u16(e.method);
    b.u16(kDosTime).u16(kDosDate).u32(e.crc);
    b.u32(wide ? kSaturated32 : e.compressed).u32(wide ? kSaturated32 : e.size);
    b.u16(e.name.size()).u16(extra.empty() ? 0 : 4 + 8 * extra.size()).u16(0).u16(0).u16(0);
    b.u32(e.folder ? kFolderAttributes : kFileAttributes).u32(wide_offset ? kSaturated32 : e.offset);
    b.text(e.name).zip64(extra);
    KAVREL_TRY(sink_.write(b.span()));
  }
  const std::uint64_t central_size = sink_.position() - central_offset;
  const std::uint64_t count = written_.size();
  Bytes end;
  if (count >= kSaturated16 || central_size >= kSaturated32 || central_offset >= kSaturated32) {
    const std::uint64_t record_offset = sink_.position();
    // 44 is this record's 56 bytes less the signature and the size field itself. The locator after
    // it points back to record_offset.
    end.u32(0x06064b50).u64(44).u16(kMadeBy).u16(kNeededZip64).u32(0).u32(0);
    end.u64(count).u64(count).u64(central_size).u64(central_offset);
    end.u32(0x07064b50).u32(0).u64(record_offset).u32(1);
  }
  // A saturated field sends the reader to the ZIP64 record: 70,000 entries are written as 65,535.
  // Exactly 65,535 needs that record too, since the value itself is the marker.
  end.u32(0x06054b50).u16(0).u16(0).u16(std::min(count, kSaturated16)).u16(std::min(count, kSaturated16));
  end.u32(std::min(central_size, kSaturated32)).u32(std::min(central_offset, kSaturated32)).u16(0);
  return sink_.write(end.span());
}

}  // namespace kavrel
