// The layout kavrel-check.exe pack and tools/pack-package both write, so that the same folder gives
// the same bytes (the publisher's guide, section 12): the entries' order and names, and the rules a
// folder's names must keep for the launcher to install them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel {

// One entry of the package: a folder ("GameSetup/a/") or a file ("GameSetup/a/b") of `size` bytes.
struct PackItem {
  std::string name;           // UTF-8, '/' between components
  std::u16string path;        // the file on disk (empty for a folder)
  std::uint64_t size = 0;
  bool folder() const { return !name.empty() && name.back() == '/'; }
};

// The package's order: by the names' UTF-8 bytes, so a folder comes before what it holds.
inline bool pack_order(const PackItem& a, const PackItem& b) {
  return std::string_view(a.name) < std::string_view(b.name);
}

// Whether deflate saves enough to be worth an inflate on every player's machine: more than 1/32 of
// the file. Already compressed data (images, sound, video, archives) saves a percent or two at most
// and is stored as it is.
inline bool deflate_is_kept(std::uint64_t size, std::uint64_t compressed) { return compressed < size - size / 32; }

// "无法打包：" and the fault: every refusal of a folder begins so.
inline std::string pack_refusal(std::string_view fault) { return "无法打包：" + std::string(fault); }

}  // namespace kavrel
