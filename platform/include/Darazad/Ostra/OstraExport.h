#pragma once

/// @file
/// The export marker of the base services.

/// Marks the symbols of the base services that applications may call from
/// outside the shared library.
#define OSTRA_EXPORT __attribute__((visibility("default")))
