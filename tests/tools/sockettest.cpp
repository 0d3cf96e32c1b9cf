// Socket tests of the TCP exchange on a loopback connection.
#include "core/toolsip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends of one TCP connection on 127.0.0.1.
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        // The port was left at zero, so the system picked a free one at bind; reading the address
        // back gives connect the real port.
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        // One thread can do both ends, because the system completes the connection from the listen
        // queue before accept is called.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        ASSERT_GE(server, 0);
    }
    void TearDown() override {
        closeEnd(client);
        closeEnd(server);
    }
    // Resetting the descriptor to -1 lets a test close an end itself; TearDown then skips it and
    // cannot close a number that has since been reused.
    static void closeEnd(int &fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int client = -1;
    int server = -1;
};

} // namespace

TEST_F(LoopbackPair, ReadableOnlyWithDataWaiting) {
    int error = 0;
    // A limit of 0 only polls. Having no data is not an error, so the code stays 0.
    EXPECT_FALSE(WaitReadable(server, &error, 0));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(BytesAvailable(server, &error), 0);

    ASSERT_EQ(::write(client, "hello", 5), 5);
    EXPECT_TRUE(WaitReadable(server, &error, 2));
    // The error pointer may be null.
    EXPECT_TRUE(WaitReadable(server, nullptr, 0));
    EXPECT_EQ(BytesAvailable(server, &error), 5);
    EXPECT_EQ(error, 0);
}

TEST_F(LoopbackPair, WritableUntilThePeerCloses) {
    int error = 0;
    EXPECT_TRUE(IsWritable(client, error));
    EXPECT_EQ(error, 0);

    ASSERT_EQ(::write(server, "x", 1), 1);
    ASSERT_TRUE(WaitReadable(client, &error, 2));
    EXPECT_TRUE(IsWritable(client, error)) << "unread data is no close";

    char c;
    // The waiting byte has to be read first, so that the close is the next thing this end sees.
    ASSERT_EQ(::read(client, &c, 1), 1);
    closeEnd(server);
    // A close by the peer also makes the socket readable, so this waits until it has arrived.
    ASSERT_TRUE(WaitReadable(client, &error, 2));
    EXPECT_FALSE(IsWritable(client, error));
    EXPECT_EQ(error, -1);
}

// The error argument is input as well: a nonzero value gives false even on a healthy connection
// and is left as it was, so callers must clear it first.
TEST_F(LoopbackPair, AnUnclearedErrorCodeAnswersNotWritable) {
    int stale = 5;
    EXPECT_FALSE(IsWritable(client, stale));
    EXPECT_EQ(stale, 5);
}

TEST(SocketTools, FailuresOnAClosedDescriptor) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    int error = 0;
    EXPECT_FALSE(WaitReadable(fd, &error, 0));
    EXPECT_EQ(error, -1);
    // The code is cleared before each call so that every check sees only its own result. The two
    // functions report differently: -1 from the wait, the system's EBADF from the byte count.
    error = 0;
    EXPECT_EQ(BytesAvailable(fd, &error), -1);
    EXPECT_EQ(error, EBADF);
    error = 0;
    EXPECT_FALSE(IsWritable(fd, error));
    EXPECT_NE(error, 0);
}
