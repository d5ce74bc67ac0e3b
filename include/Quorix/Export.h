#pragma once

// Marks the classes and functions that libquorix.so exports; everything else
// is hidden.
#define QUORIX_EXPORT __attribute__((visibility("default")))
