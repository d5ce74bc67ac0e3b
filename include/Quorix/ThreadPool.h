#pragma once

#include <Quorix/Export.h>

/// @file
/// Plain entry points for programs that do not use the class interface.

extern "C" {
/// CNetThread::CreateThreadPool() with @p file_threads as a number.
/// @param threads requested worker count. @param file_threads non-zero to
///        start the file threads.
/// @return 0, or -1.
QUORIX_EXPORT int CreateThreadPool(unsigned int threads, int file_threads);
/// CNetThread::DestroyThreadPool().
/// @return 0, or -1.
QUORIX_EXPORT int DestroyThreadPool();
}
