#pragma once

/// @file
/// The export marker of the library.

// Every public header includes this one: the shared types (__int64 among
// them) come with each.
#include <Quorix/Types.h>

/// Marks the classes and functions that libquorix.so exports; everything
/// else is hidden.
#define QUORIX_EXPORT __attribute__((visibility("default")))
