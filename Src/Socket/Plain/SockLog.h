#pragma once

#include <Darazad/Ostra/Log.h>

// Logs as `func`, the qualified public method for which a shared step runs,
// so the line names the operation the caller asked for.
#define QRX_SOCK_LOG(level, func, ...)                                                                                 \
    do {                                                                                                               \
        if (::Darazad::Ostra::logEnabled(level))                                                                       \
            ::Darazad::Ostra::logFilter((level), "Unknown", __FILE__, (func), __LINE__, "Unknown", __VA_ARGS__);       \
    } while (0)
