#pragma once

// Everything the library exports.
#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>
#include <Quorix/Export.h>
#include <Quorix/ThreadPool.h>
#include <Quorix/Types.h>
