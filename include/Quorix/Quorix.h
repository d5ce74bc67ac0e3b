#pragma once

// Everything the library exports.
#include <Quorix/CLevel2Buffer_IF.h>
#include <Quorix/CMediaBuffer.h>
#include <Quorix/CMediaPacket.h>
#include <Quorix/CMediaStreamSender.h>
#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>
#include <Quorix/CSimulatorStream.h>
#include <Quorix/CSock.h>
#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockAddr.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CSockDgram.h>
#include <Quorix/CSockStream.h>
#include <Quorix/CStrParser.h>
#include <Quorix/CStreamSender.h>
#include <Quorix/CTsMemory.h>
#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>
#include <Quorix/R3.h>
#include <Quorix/Export.h>
#include <Quorix/ThreadPool.h>
#include <Quorix/Types.h>
