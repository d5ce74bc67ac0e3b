// A listening socket grows the process's descriptor table before the first
// connection arrives (its own program: the table grows once per process).
#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockAddrIPv4.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace Darazad::Quorix;

namespace {

// Entries of the descriptor table ("FDSize" of /proc/self/status).
long descriptorTableSize() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "FDSize:") == 0)
            return std::atol(line.c_str() + 7);
    return -1;
}

int highestOpenFd() {
    int highest = -1;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            highest = std::max(highest, std::atoi(e->d_name));
    if (d)
        closedir(d);
    return highest;
}

} // namespace

TEST(AcceptorDescriptorTable, OpenGrowsTheTableToTheLimitAndLeavesNoDescriptorBehind) {
    rlimit rl{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
    const long limit = static_cast<long>(rl.rlim_cur);
    if (descriptorTableSize() >= limit)
        GTEST_SKIP() << "descriptor table already holds " << limit << " entries";

    CSockAcceptor acceptor;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    EXPECT_GE(descriptorTableSize(), limit);
    EXPECT_LT(highestOpenFd(), 256) << "the descriptor that grew the table is still open";
    acceptor.Close();
}
