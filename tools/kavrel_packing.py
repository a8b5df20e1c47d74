"""Game packages from a folder, the same bytes for the same folder (kavrel-check.exe pack writes the
very same bytes on Windows; the publisher's guide, section 12, defines the layout):

- Entries: "GameSetup/" first, then one entry per folder ("GameSetup/a/", so that empty folders are
  installed too) and per file below FOLDER, all in the order of their UTF-8 names' bytes with "/"
  between components. A folder's entry comes before everything inside it.
- Every entry: version made by 45 (MS-DOS attributes), version needed 20 (45 with a ZIP64 extra),
  time and date 1980-01-01 00:00 (DOS 0x0000, 0x0021), flag bit 11 only for a name with a byte
  beyond ASCII, no data descriptor, no extra field but ZIP64's, no comments, external attributes
  0x10 for a folder and 0x20 for a file, internal attributes 0.
- Data: raw deflate, zlib level 6, memory level 8, the default strategy, kept only when it is
  smaller than the file by more than 1/32 of it (compressed < size - size // 32); the file stored
  otherwise. Folders and empty files are stored with nothing.
- ZIP64: the local and central records carry both sizes in a ZIP64 extra (32-bit fields 0xFFFFFFFF)
  when the file has 0xFFFFFFFF bytes or more; the central record carries the local header's offset
  there too when it is 0xFFFFFFFF or more. The ZIP64 end record and its locator come before the end
  record when a count reaches 0xFFFF or the central directory's size or offset 0xFFFFFFFF; then a
  value that does not fit in the end record is written there as all ones.
- The archive comment is empty, or the signature when a key is given (kavrel_signing).

Files are read in pieces of 1 MiB, never whole: memory stays bounded whatever the folder holds.
What the launcher would refuse to install is refused before anything is written.
"""
import os
import stat
import struct
import tempfile
import zlib

SETUP_FOLDER = "GameSetup"
CHUNK = 1 << 20

DOS_TIME = 0x0000
DOS_DATE = 0x0021  # 1980-01-01
MADE_BY = 45
NEEDED = 20
NEEDED_ZIP64 = 45
FLAG_UTF8 = 1 << 11
STORED = 0
DEFLATED = 8
DEFLATE_LEVEL = 6
FOLDER_ATTRIBUTES = 0x10
FILE_ATTRIBUTES = 0x20
SATURATED16 = 0xFFFF
SATURATED32 = 0xFFFFFFFF

LOCAL = struct.Struct("<IHHHHHIIIHH")
CENTRAL = struct.Struct("<IHHHHHHIIIHHHHHII")
END = struct.Struct("<IHHHHIIH")
ZIP64_END = struct.Struct("<IQHHIIQQQQ")
ZIP64_LOCATOR = struct.Struct("<IIQI")

FORBIDDEN = set('<>:"|?*\\')
DEVICES = {"CON", "PRN", "AUX", "NUL"}


class PackingError(Exception):
    """A folder that cannot be packed, with the publisher's message."""


def refused(message):
    return PackingError("无法打包：" + message)


def deflated_is_kept(size, compressed):
    """Whether deflate saves enough to be worth an inflate on every player's machine."""
    return compressed < size - size // 32


# --- the names ------------------------------------------------------------------------------------

def is_device_name(component):
    stem = component.split(".", 1)[0].rstrip(" ")
    upper = "".join(c.upper() if "a" <= c <= "z" else c for c in stem)
    if upper in DEVICES:
        return True
    return len(upper) == 4 and upper[:3] in ("COM", "LPT") and upper[3] in "123456789\u00b9\u00b2\u00b3"


def unsafe_component(component):
    """Whether the launcher refuses a name with this component (installer/join_inside)."""
    if any(ord(c) < 32 or c in FORBIDDEN for c in component):
        return True
    if component.endswith((".", " ")):
        return True
    return is_device_name(component)


def name_key(name):
    """The form in which two names Windows takes for one file meet: folded both ways, a character
    at a time."""
    def one(c, fold):
        folded = fold(c)
        return folded if len(folded) == 1 else c
    return "".join(one(one(c, str.upper), str.lower) for c in name)


# --- the folder -----------------------------------------------------------------------------------

class Item:
    """One entry to write: its name in the package, and for a file its path and size."""
    __slots__ = ("name", "path", "size")

    def __init__(self, name, path=None, size=0):
        self.name, self.path, self.size = name, path, size

    @property
    def is_folder(self):
        return self.path is None


def component_of(raw, shown_folder):
    try:
        return raw.decode("utf-8", "strict")
    except UnicodeError:
        raise refused("%s 中有一个名字不是有效的 UTF-8" % shown_folder) from None


def walk(folder):
    """The entries for `folder`, in the package's order; PackingError for what cannot be packed."""
    items = [Item(SETUP_FOLDER + "/")]
    pending = [(os.fsencode(folder), "")]
    while pending:
        path, relative = pending.pop()
        shown_folder = relative[:-1] or "游戏文件夹"
        try:
            with os.scandir(path) as listing:
                children = sorted(listing, key=lambda e: e.name)
        except OSError as e:
            raise refused("无法读取文件夹 %s：%s" % (shown_folder, e.strerror)) from None
        seen = {}
        for child in children:
            name = component_of(child.name, shown_folder)
            shown = relative + name
            if unsafe_component(name):
                raise refused("%s 的名字启动器不会安装（Windows 不能照原样保存）" % shown)
            if not relative and name_key(name) == name_key(SETUP_FOLDER):
                raise refused("游戏文件夹的顶层不能有名为 %s 的项：安装时它会与包的顶层文件夹合并" % name)
            key = name_key(name)
            if key in seen:
                raise refused("%s 与 %s 只有大小写不同，在 Windows 上是同一个文件" % (relative + seen[key], shown))
            seen[key] = name
            info = os.lstat(child.path)
            if stat.S_ISLNK(info.st_mode):
                raise refused("%s 是链接；打包不跟随链接，请放入真正的文件或文件夹" % shown)
            if stat.S_ISDIR(info.st_mode):
                items.append(Item(SETUP_FOLDER + "/" + shown + "/"))
                pending.append((child.path, shown + "/"))
            elif stat.S_ISREG(info.st_mode):
                items.append(Item(SETUP_FOLDER + "/" + shown, child.path, info.st_size))
            else:
                raise refused("%s 既不是文件也不是文件夹" % shown)
    items.sort(key=lambda item: item.name.encode("utf-8"))
    return items


# --- the writer -----------------------------------------------------------------------------------

class Written:
    __slots__ = ("name", "flags", "method", "crc", "compressed", "size", "offset", "attributes")


def zip64_extra(values):
    return struct.pack("<HH", 1, 8 * len(values)) + b"".join(struct.pack("<Q", v) for v in values)


def local_header(entry, wide_sizes, needed):
    extra = zip64_extra([entry.size, entry.compressed]) if wide_sizes else b""
    sizes = (SATURATED32, SATURATED32) if wide_sizes else (entry.compressed, entry.size)
    name = entry.name.encode("utf-8")
    return LOCAL.pack(0x04034B50, needed, entry.flags, entry.method, DOS_TIME, DOS_DATE, entry.crc,
                      sizes[0], sizes[1], len(name), len(extra)) + name + extra


def central_record(entry):
    wide_sizes = entry.size >= SATURATED32
    values = [entry.size, entry.compressed] if wide_sizes else []
    wide_offset = entry.offset >= SATURATED32
    if wide_offset:
        values.append(entry.offset)
    extra = zip64_extra(values) if values else b""
    name = entry.name.encode("utf-8")
    sizes = (SATURATED32, SATURATED32) if wide_sizes else (entry.compressed, entry.size)
    return CENTRAL.pack(0x02014B50, MADE_BY, NEEDED_ZIP64 if values else NEEDED, entry.flags,
                        entry.method, DOS_TIME, DOS_DATE, entry.crc, sizes[0], sizes[1], len(name),
                        len(extra), 0, 0, 0, entry.attributes,
                        SATURATED32 if wide_offset else entry.offset) + name + extra


def end_records(count, central_size, central_offset):
    """The ZIP64 end record and locator where needed, then the end record with an empty comment."""
    out = b""
    if count >= SATURATED16 or central_size >= SATURATED32 or central_offset >= SATURATED32:
        record_offset = central_offset + central_size
        out += ZIP64_END.pack(0x06064B50, ZIP64_END.size - 12, MADE_BY, NEEDED_ZIP64, 0, 0, count,
                              count, central_size, central_offset)
        out += ZIP64_LOCATOR.pack(0x07064B50, 0, record_offset, 1)
    short_count = min(count, SATURATED16)
    return out + END.pack(0x06054B50, 0, 0, short_count, short_count, min(central_size, SATURATED32),
                          min(central_offset, SATURATED32), 0)


def changed(item):
    return refused("%s 在打包时改变了；请在文件不再变化时重新打包" % item.name[len(SETUP_FOLDER) + 1:])


def copy_data(item, out, deflate):
    """Writes the file's data to out, deflated or as it is; (CRC-32, bytes written)."""
    crc, written, read = 0, 0, 0
    compressor = zlib.compressobj(DEFLATE_LEVEL, zlib.DEFLATED, -15, 8) if deflate else None
    with open(item.path, "rb") as f:
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                break
            read += len(chunk)
            crc = zlib.crc32(chunk, crc)
            data = compressor.compress(chunk) if deflate else chunk
            out.write(data)
            written += len(data)
    if read != item.size:
        raise changed(item)
    if deflate:
        data = compressor.flush()
        out.write(data)
        written += len(data)
    return crc, written


def write_entry(out, item):
    if len(item.name.encode("utf-8")) > SATURATED16:  # 16 bits in both records
        raise refused("%s… 的路径超过 65535 字节，ZIP 无法保存" % item.name.encode("utf-8")[:60].decode("utf-8", "ignore"))
    entry = Written()
    entry.name = item.name
    entry.flags = FLAG_UTF8 if not item.name.isascii() else 0
    entry.size = item.size
    entry.offset = out.tell()
    entry.attributes = FOLDER_ATTRIBUTES if item.is_folder else FILE_ATTRIBUTES
    wide_sizes = item.size >= SATURATED32
    needed = NEEDED_ZIP64 if wide_sizes or entry.offset >= SATURATED32 else NEEDED
    entry.method, entry.crc, entry.compressed = STORED, 0, 0
    header = local_header(entry, wide_sizes, needed)
    out.write(header)
    if item.size:
        data_start = out.tell()
        crc, compressed = copy_data(item, out, True)
        if deflated_is_kept(item.size, compressed):
            entry.method, entry.crc, entry.compressed = DEFLATED, crc, compressed
        else:
            out.seek(data_start)
            out.truncate()
            entry.crc, entry.compressed = copy_data(item, out, False)
            if entry.crc != crc:
                raise changed(item)
        end = out.tell()
        out.seek(entry.offset)
        out.write(local_header(entry, wide_sizes, needed))
        out.seek(end)
    return entry


def write_package(items, out):
    """The package of `items` (walk's order) into the seekable binary file out."""
    written = [write_entry(out, item) for item in items]
    central_offset = out.tell()
    for entry in written:
        out.write(central_record(entry))
    central_size = out.tell() - central_offset
    out.write(end_records(len(written), central_size, central_offset))


def pack_folder(folder, output, private_key=None):
    """Packs `folder` into the package `output` (replaced whole, never left half written), signed in
    pieces with `private_key` when one is given. PackingError or kavrel_signing.SigningError."""
    if not os.path.isdir(folder) or os.path.islink(folder):
        raise refused("%s 不是文件夹" % folder)
    real_folder = os.path.realpath(folder)
    real_output = os.path.realpath(output)
    if os.path.commonpath([real_folder, real_output]) == real_folder:
        raise refused("输出的包不能放在游戏文件夹之内")
    items = walk(folder)
    directory = os.path.dirname(real_output)
    fd, temp = tempfile.mkstemp(prefix=".%s." % os.path.basename(output), suffix=".packing",
                                dir=directory)
    try:
        with os.fdopen(fd, "w+b") as out:
            write_package(items, out)
            out.flush()
            os.fsync(out.fileno())
        if private_key is not None:
            import kavrel_signing
            kavrel_signing.sign_package(temp, private_key)
        os.chmod(temp, 0o644)
        os.replace(temp, output)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    return len(items)
