/*
 * Plain functions that forward to CNetThread; any non-zero file_threads is passed on as true.
 */
#include <Quorix/CNetThread.h>
#include <Quorix/ThreadPool.h>

int CreateThreadPool(unsigned int threads, int file_threads) {
    return Darazad::Quorix::CNetThread::CreateThreadPool(threads, file_threads != 0);
}

int DestroyThreadPool() { return Darazad::Quorix::CNetThread::DestroyThreadPool(); }
