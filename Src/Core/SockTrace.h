#pragma once

#include "Core/CDebugControl.h"

#include <Darazad/Ostra/Log.h>

// A socket event trace line: written at Error when the handler identifier is
// positive (a valid one never is), otherwise at the console output level when
// the trace switches and the descriptor filter let it through.
#define QRX_SOCK_TRACE(fd, owner_id, level, ...)                                                                       \
    do {                                                                                                               \
        if ((owner_id) > 0)                                                                                            \
            OSTRA_LOG(::Darazad::Ostra::LOG_ERROR, __VA_ARGS__);                                                       \
        else if (::Darazad::Quorix::CDebugControl::SockTraceOn((fd), (level)))                                         \
            QRX_CONSOLE(__VA_ARGS__);                                                                                  \
    } while (0)
