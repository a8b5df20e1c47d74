#include <windows.h>

#include <vector>

#include "installer/archive_file.h"
#include "installer/extract_package.h"
#include "installer/join_inside.h"
#include "installer/merge_directory.h"
#include "installer/zip_reader.h"
#include "launch/start_file_check.h"
#include "platform/delete_tree.h"
#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/utf16.h"
#include "support/windows_path.h"

namespace kavrel {
namespace {

// Large writes: the file system does far better with them than with 8 KiB pieces.
constexpr std::size_t kCopyBuffer = 1u << 20;

bool is_plain_directory(std::u16string_view path) {
  const DWORD attributes = GetFileAttributesW(win32_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

Status write_all(HANDLE file, const std::byte* data, std::size_t size) {
  while (size > 0) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(file, data, chunk, &wrote, nullptr)) return last_os_error();
    data += wrote;
    size -= wrote;
  }
  return success();
}

// Copies one entry's data into a new file at `target`; the errors are the step's own.
Status extract_file(ZipEntryReader& reader, const std::u16string& target, std::vector<std::byte>& buffer) {
  const std::string target_text = to_utf8_lossy(target);
  if (auto parent = path_parent(target))
    if (Status made = create_directories(*parent); !made) return made;
  UniqueHandle file(CreateFileW(win32_path(target).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Error(format("创建解压文件失败：{}", target_text), last_os_error());

  for (;;) {
    auto got = reader.read(buffer);
    if (!got) {
      if (got.error().io_kind() == IoErrorKind::Interrupted) continue;
      return Error(format("解压文件失败：{}", target_text), std::move(got).error());
    }
    if (*got == 0) break;
    if (Status wrote = write_all(file.get(), buffer.data(), *got); !wrote)
      return Error(format("解压文件失败：{}", target_text), std::move(wrote).error());
  }
  return success();
}

Status extract_entries(const ZipArchive& archive, const std::u16string& root) {
  std::vector<std::byte> buffer(kCopyBuffer);
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const ZipEntry& entry = archive.entry(i);
    // Encryption, an unsupported method or a damaged local header end the extraction here, before
    // the name is looked at, for directories too.
    auto reader = archive.open_entry(i);
    if (!reader) return Error("读取游戏 ZIP 条目失败", std::move(reader).error());
    const auto target = join_entry_name(root, to_utf16(entry.name));
    if (!target) return Error(format("游戏 ZIP 包含不安全路径：{}", entry.name));
    if (entry.is_directory()) {
      if (Status made = create_directories(*target); !made) return made;
      continue;
    }
    if (Status copied = extract_file(**reader, *target, buffer); !copied) return copied;
  }
  return success();
}

}  // namespace

Result<TempDir> extract_package(std::u16string_view zip_path, std::u16string_view work_dir,
                                std::string_view start_path) {
  auto created = create_temp_dir(work_dir, u".kavrelgame-install-");
  if (!created)
    return Error(format("创建游戏解压临时目录失败：{}", to_utf8_lossy(work_dir)), std::move(created).error());
  // Every return below other than the last releases the staging directory with it.
  TempDir staging = std::move(*created);
  const std::u16string root = path_join(staging.path(), u"Game");

  auto file = open_archive_file(zip_path);
  if (!file) return Error(format("打开游戏压缩包失败：{}", to_utf8_lossy(zip_path)), std::move(file).error());
  auto archive = ZipArchive::open(std::move(*file));
  if (!archive) return Error("读取游戏 ZIP 目录失败", std::move(archive).error());

  if (Status made = create_directories(root); !made) return std::move(made).error();
  if (Status extracted = extract_entries(*archive, root); !extracted) return std::move(extracted).error();

  const std::u16string setup = path_join(root, game_setup_folder);
  if (is_plain_directory(setup)) {
    if (Status merged = merge_directory(setup, root); !merged) return std::move(merged).error();
    if (Status deleted = delete_tree(setup); !deleted)
      return Error("清理 GameSetup 临时目录失败", std::move(deleted).error());
  }

  const auto start = join_inside(root, to_utf16(start_path));
  if (!start) return Error("GameInfo.start_path 必须是 Game 目录内的相对路径");
  if (!is_regular_file(from_wide(win32_path(*start))))
    return Error(format("游戏 ZIP 中未找到启动文件：{}", start_path));
  if (Status checked = check_start_file(from_wide(win32_path(*start)), start_path); !checked)
    return std::move(checked).error();
  return staging;
}

}  // namespace kavrel
