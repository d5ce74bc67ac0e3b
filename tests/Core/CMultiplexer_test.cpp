#include "Core/CMultiplexer.h"

#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace Darazad::Quorix;

namespace {

// A readable socket pair watched by a multiplexer of its own, with a record
// for one end as the registry keeps it.
struct Watched {
    CMultiplexer mux{0};
    int fds[2] = {-1, -1};
    SEvent rec;
    bool Open() {
        if (mux.Init() != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
            return false;
        rec.m_key = fds[0];
        rec.m_event_mask = MASK_READ;
        const RecordLock held(&rec);
        return mux.Add(&rec) == 0 && write(fds[1], "x", 1) == 1;
    }
    ~Watched() {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

} // namespace

// An event the kernel handed out before the registration ended (the record's
// memory then serves the next registration of its table part) must not mark
// that next registration ready: the record's generation in the event no
// longer matches.
TEST(Multiplexer, EventOfAnEndedRegistrationIsLeftAlone) {
    Watched w;
    ASSERT_TRUE(w.Open());
    {
        const RecordLock held(&w.rec);
        ++w.rec.m_gen; // as SocketTable::Retire does; the set still holds the old entry
    }
    ReadyChain ready = w.mux.Wait(1000);
    EXPECT_EQ(0u, ready.count);
    EXPECT_FALSE(w.rec.IsQueued());

    // Entered again under its new generation, it is reported.
    {
        const RecordLock held(&w.rec);
        ASSERT_EQ(0, w.mux.Modify(&w.rec));
    }
    ready = w.mux.Wait(1000);
    ASSERT_EQ(1u, ready.count);
    EXPECT_EQ(&w.rec, ready.first);
    EXPECT_EQ(EV_POLLIN, w.rec.Revents());
}
