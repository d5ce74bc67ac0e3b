#pragma once

/// @file
/// The export marker of the library.

/// Marks the classes and functions that libquorix.so exports; everything
/// else is hidden.
#define QUORIX_EXPORT __attribute__((visibility("default")))
