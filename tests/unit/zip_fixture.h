// A small ZIP writer for tests: stored and deflate entries (zlib), ZIP64 records and extra fields,
// data descriptors, flag bits, any method number, comments; and where every record lies, so a test
// can damage one field of a sound archive.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::fixture {

struct FixtureEntry {
  std::string name;                     // the name's bytes as stored
  std::string data;                     // the entry's content
  std::uint16_t method = 0;             // 0 stored, 8 deflate; any other number stores `data` as is
  bool utf8 = false;                    // flag bit 11
  bool encrypted = false;               // flag bit 0 (the data is not really encrypted)
  bool descriptor = false;              // flag bit 3: zeros in the local header, a data descriptor after the data
  bool descriptor_signature = true;     // the descriptor begins with "PK\7\8"
  bool zip64 = false;                   // ZIP64 extra fields; sizes and offset saturated in both headers
  std::string central_extra;            // more extra blocks for the central entry (e.g. a Unicode path)
  std::optional<std::string> raw_data;  // these bytes as the entry's data instead of encoding `data`
};

// A file entry of `data`, deflated unless `method` names another; a folder entry.
inline FixtureEntry file(std::string name, std::string data, std::uint16_t method = 8) {
  FixtureEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

inline FixtureEntry dir(std::string name) { return file(std::move(name), "", 0); }

struct FixtureOptions {
  std::string comment;                  // the archive comment after the end record
  bool zip64_end = false;               // ZIP64 end record and locator; the end record's fields saturated
};

// Where the writer put each record.
struct ZipLayout {
  std::vector<std::uint64_t> local_headers, data, central_entries;
  std::uint64_t central_directory = 0, central_size = 0;
  std::uint64_t zip64_end = 0, zip64_locator = 0, end = 0;
};

struct BuiltZip {
  std::vector<std::byte> bytes;
  ZipLayout layout;

  void put16(std::uint64_t at, std::uint16_t v) { put(at, v, 2); }
  void put32(std::uint64_t at, std::uint32_t v) { put(at, v, 4); }
  void put64(std::uint64_t at, std::uint64_t v) { put(at, v, 8); }
  void put(std::uint64_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::byte>(v >> (8 * i));
  }
  std::uint32_t get32(std::uint64_t at) const {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | std::to_integer<std::uint32_t>(bytes.at(at + i));
    return v;
  }
};

inline std::vector<std::byte> to_bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

inline std::uint32_t crc_of(std::string_view s) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// Raw deflate (no zlib header), as ZIP stores it.
inline std::string deflate_raw(std::string_view s, int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(s.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

namespace detail {
inline void le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
}
}  // namespace detail

inline BuiltZip build_zip(const std::vector<FixtureEntry>& entries, const FixtureOptions& options = {}) {
  using detail::le;
  std::string out, central;
  ZipLayout layout;
  for (const FixtureEntry& e : entries) {
    const std::string stored = e.raw_data ? *e.raw_data : e.method == 8 ? deflate_raw(e.data) : e.data;
    const std::uint32_t crc = crc_of(e.data);
    const std::uint16_t flags = static_cast<std::uint16_t>((e.encrypted ? 1 : 0) | (e.descriptor ? 8 : 0) |
                                                           (e.utf8 ? 0x800 : 0));
    const std::uint16_t version = e.zip64 ? 45 : 20;
    const std::uint64_t offset = out.size();
    layout.local_headers.push_back(offset);

    std::string local_extra;
    if (e.zip64) {
      le(local_extra, 1, 2), le(local_extra, 16, 2);
      le(local_extra, e.descriptor ? 0 : e.data.size(), 8), le(local_extra, e.descriptor ? 0 : stored.size(), 8);
    }
    le(out, 0x04034b50, 4), le(out, version, 2), le(out, flags, 2), le(out, e.method, 2);
    le(out, 0, 4);  // time and date
    le(out, e.descriptor ? 0 : crc, 4);
    le(out, e.zip64 ? 0xFFFFFFFF : e.descriptor ? 0 : stored.size(), 4);
    le(out, e.zip64 ? 0xFFFFFFFF : e.descriptor ? 0 : e.data.size(), 4);
    le(out, e.name.size(), 2), le(out, local_extra.size(), 2);
    out += e.name;
    out += local_extra;
    layout.data.push_back(out.size());
    out += stored;
    if (e.descriptor) {
      if (e.descriptor_signature) le(out, 0x08074b50, 4);
      le(out, crc, 4);
      le(out, stored.size(), e.zip64 ? 8 : 4), le(out, e.data.size(), e.zip64 ? 8 : 4);
    }

    std::string extra;
    if (e.zip64) {
      le(extra, 1, 2), le(extra, 24, 2);
      le(extra, e.data.size(), 8), le(extra, stored.size(), 8), le(extra, offset, 8);
    }
    extra += e.central_extra;
    layout.central_entries.push_back(central.size());  // relative until the directory's place is known
    le(central, 0x02014b50, 4), le(central, version, 2), le(central, version, 2), le(central, flags, 2);
    le(central, e.method, 2), le(central, 0, 4), le(central, crc, 4);
    le(central, e.zip64 ? 0xFFFFFFFF : stored.size(), 4);
    le(central, e.zip64 ? 0xFFFFFFFF : e.data.size(), 4);
    le(central, e.name.size(), 2), le(central, extra.size(), 2), le(central, 0, 2);  // no entry comment
    le(central, 0, 2), le(central, 0, 2), le(central, 0, 4);                           // disk, attributes
    le(central, e.zip64 ? 0xFFFFFFFF : offset, 4);
    central += e.name;
    central += extra;
  }
  layout.central_directory = out.size();
  layout.central_size = central.size();
  for (auto& at : layout.central_entries) at += layout.central_directory;
  out += central;

  const bool wide = options.zip64_end;
  if (wide) {
    layout.zip64_end = out.size();
    le(out, 0x06064b50, 4), le(out, 44, 8), le(out, 45, 2), le(out, 45, 2), le(out, 0, 4), le(out, 0, 4);
    le(out, entries.size(), 8), le(out, entries.size(), 8);
    le(out, layout.central_size, 8), le(out, layout.central_directory, 8);
    layout.zip64_locator = out.size();
    le(out, 0x07064b50, 4), le(out, 0, 4), le(out, layout.zip64_end, 8), le(out, 1, 4);
  }
  layout.end = out.size();
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2);
  le(out, wide ? 0xFFFF : entries.size(), 2), le(out, wide ? 0xFFFF : entries.size(), 2);
  le(out, wide ? 0xFFFFFFFF : layout.central_size, 4), le(out, wide ? 0xFFFFFFFF : layout.central_directory, 4);
  le(out, options.comment.size(), 2);
  out += options.comment;
  return {to_bytes(out), layout};
}

}  // namespace kavrel::fixture
