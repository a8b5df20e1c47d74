// Handing a file's written data and its size to the disk before a rename publishes it: after a
// power cut, NTFS (which journals names, not contents) and ext4 (which allocates late) would
// otherwise show the file under its new name with zeros or with no length.
#pragma once

#include <windows.h>

namespace kavrel {

// FlushFileBuffers, with FlushFileBuffers' signature so that it stands where a seam takes that
// function. A bench build (launcher_bench, compiled with KAVREL_BENCH_SWITCHES) skips the flush
// when KAVREL_BENCH_NO_FLUSH is set, to measure what the flushes cost; the product has no way to.
BOOL WINAPI flush_file(HANDLE file);

}  // namespace kavrel
