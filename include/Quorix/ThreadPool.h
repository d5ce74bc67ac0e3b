#pragma once

#include <Quorix/Export.h>

// Plain entry points for programs that do not use the class interface.
extern "C" {
QUORIX_EXPORT int CreateThreadPool(unsigned int threads, int file_threads);
QUORIX_EXPORT int DestroyThreadPool();
}
