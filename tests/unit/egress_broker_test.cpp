#include "shell/egress/egress_broker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "egress_exchange.h"
#include "pool_free_fork.h"
#include "shell/egress/broker_registry.h"
#include "shell/egress/broker_wire.h"
#include "shell/egress/run_broker.h"

namespace zenlow::testing {
namespace {

struct RawReply {
    char byte = 0;
    std::size_t control_messages = 0;
    int level = -1, type = -1;
    std::size_t length = 0;
    UniqueFd passed;
};

// One reply as the kernel delivers it, read without the code under test.
std::optional<RawReply> ask(int socket, char request = '?') {
    if (send(socket, &request, 1, MSG_NOSIGNAL) != 1) return std::nullopt;
    RawReply reply;
    alignas(cmsghdr) char control[64];
    iovec payload{&reply.byte, 1};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(socket, &message, 0) != 1) return std::nullopt;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        ++reply.control_messages;
        reply.level = header->cmsg_level;
        reply.type = header->cmsg_type;
        reply.length = header->cmsg_len;
        int fd;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        reply.passed.reset(fd);
    }
    return reply;
}

// A broker thread over a socket pair; the test speaks on `test_end`.
class BrokerOverSocketPair {
public:
    explicit BrokerOverSocketPair(std::uint16_t port, std::size_t capacity = kHandedOutCapacity)
        : handed_out(std::make_shared<HandedOutList>(capacity)) {
        int ends[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        test_end.reset(ends[0]);
        helper_end.reset(ends[1]);
        BrokerThreadState state{handed_out, UniqueFd(fcntl(ends[1], F_DUPFD_CLOEXEC, 3)), port};
        thread = std::make_unique<WatchedThread>(
            [state = std::make_shared<BrokerThreadState>(std::move(state))]() mutable {
                run_egress_broker(std::move(*state));
            });
    }

    std::shared_ptr<HandedOutList> handed_out;
    UniqueFd test_end;
    UniqueFd helper_end;  // the registry's copy
    std::unique_ptr<WatchedThread> thread;
};

TEST(EgressBroker, AnyRequestByteGetsOneConnectedSocket) {
    StandInProxy proxy(kCredential);
    BrokerOverSocketPair broker(proxy.port());
    for (const char request : {'?', 'x'}) {
        auto reply = ask(broker.test_end.get(), request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->byte, 'k');
        EXPECT_EQ(reply->control_messages, 1U);
        EXPECT_EQ(reply->level, SOL_SOCKET);
        EXPECT_EQ(reply->type, SCM_RIGHTS);
        EXPECT_EQ(reply->length, 20U);
        ASSERT_TRUE(reply->passed);
        EXPECT_NE(
            exchange(reply->passed.get(), proxy_request("http://allowed.test/")).find("\r\n\r\nhello\n"),
            std::string::npos);
    }

    // The forwarder's receiving side marks what arrives close-on-exec.
    ASSERT_TRUE(send_text(broker.test_end.get(), "?"));
    auto received = receive_reply(broker.test_end.get());
    ASSERT_TRUE(received && *received);
    EXPECT_EQ((*received)->byte, 'k');
    ASSERT_TRUE((*received)->passed);
    EXPECT_EQ(fcntl((*received)->passed.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    broker.test_end.reset();
    EXPECT_TRUE(broker.thread->ends());
}

TEST(EgressBroker, RefusesWhileNothingListensThenGrantsOnceItDoes) {
    std::uint16_t port;
    {
        StandInProxy gone(kCredential);
        port = gone.port();
    }
    BrokerOverSocketPair broker(port);
    auto refused = ask(broker.test_end.get());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->byte, 'n');
    EXPECT_EQ(refused->control_messages, 0U);

    StandInProxy proxy(kCredential, port);
    auto granted = ask(broker.test_end.get());
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->byte, 'k');
    EXPECT_TRUE(granted->passed);
}

TEST(EgressBroker, FullListRefusesUntilAListedConnectionEnded) {
    StandInProxy proxy(kCredential);
    BrokerOverSocketPair broker(proxy.port(), 1);
    auto first = ask(broker.test_end.get());
    ASSERT_TRUE(first && first->passed);
    auto refused = ask(broker.test_end.get());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->byte, 'n');
    EXPECT_EQ(refused->control_messages, 0U);

    // Both directions ended: the helper's copy is dropped at the next request.
    exchange(first->passed.get(), proxy_request("http://allowed.test/"));
    auto granted = ask(broker.test_end.get());
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->byte, 'k');
    EXPECT_TRUE(eventually([&] { return broker.handed_out->size() == 1; }));
}

// With one free descriptor slot the connect works but the duplicate cannot
// be made: the forwarder still gets its reply.
TEST(EgressBroker, FailedDuplicateIsAnsweredNo) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd test_end(ends[0]);
    int port_pipe[2];
    ASSERT_EQ(pipe2(port_pipe, O_CLOEXEC), 0);
    // The broker runs in a child, on its only thread, under the lowered
    // limit; it waits for the next request until it is killed. The proxy's
    // thread starts after the fork, and the child reads its port.
    const pid_t child = testing::fork_without_pool_threads();
    if (child == 0) {
        test_end.reset();
        close(port_pipe[1]);
        std::uint16_t port = 0;
        if (read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(3);
        // Made before the limit: the sanitizers' checks need descriptors.
        BrokerThreadState state{std::make_shared<HandedOutList>(), UniqueFd(ends[1]), port};
        const auto in_use = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
        int free_slot = 0;
        while (in_use(free_slot)) ++free_slot;
        int limit = free_slot + 1;
        while (in_use(limit)) ++limit;
        const rlimit lowered{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(2);
        run_egress_broker(std::move(state));
        _exit(0);
    }
    close(port_pipe[0]);
    StandInProxy proxy(kCredential);
    const std::uint16_t port = proxy.port();
    EXPECT_EQ(write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(port_pipe[1]);
    close(ends[1]);
    const timeval deadline{5, 0};  // a missing reply fails instead of hanging
    setsockopt(test_end.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    auto reply = ask(test_end.get());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->byte, 'n');
    EXPECT_EQ(reply->control_messages, 0U);
}

// A reply that cannot be sent stops the broker, and it shuts the socket down
// so that the forwarder ends although the registry holds the helper's end.
TEST(EgressBroker, FailedReplyStopsTheThreadWithTheSocketShutDown) {
    StandInProxy proxy(kCredential);
    BrokerOverSocketPair broker(proxy.port());
    shutdown(broker.test_end.get(), SHUT_RD);
    const char request = '?';
    ASSERT_EQ(send(broker.test_end.get(), &request, 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(broker.thread->ends());
    EXPECT_TRUE(broker.helper_end);
    errno = 0;
    EXPECT_EQ(send(broker.test_end.get(), &request, 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
}

// ---- The run's entry and its release ----------------------------------------

TEST(EgressBroker, ReleaseCutsTheRunsConnectionsOnce) {
    StandInProxy proxy(kCredential);
    auto registry = std::make_shared<BrokerRegistry>();
    EgressBroker broker(registry);
    EXPECT_TRUE(broker.prepare_exec("run-1"));
    auto launcher_end = start_run_broker(*registry, "run-1", proxy.port());
    ASSERT_TRUE(launcher_end) << launcher_end.error().message;
    EXPECT_TRUE(registry->contains("run-1"));

    auto streaming = ask(launcher_end->get());
    auto idle = ask(launcher_end->get());
    ASSERT_TRUE(streaming && streaming->passed && idle && idle->passed);
    ASSERT_TRUE(send_text(streaming->passed.get(), proxy_request("http://slow.test/")));
    char first_byte;
    ASSERT_EQ(recv(streaming->passed.get(), &first_byte, 1, 0), 1);

    broker.release_exec("unknown");
    broker.release_exec("run-1");
    EXPECT_FALSE(registry->contains("run-1"));
    read_to_end(streaming->passed.get());  // returns: the connection ended
    EXPECT_EQ(read_to_end(idle->passed.get()), "");
    EXPECT_TRUE(eventually([&] { return proxy.slow_clients_gone() == 1; }));
    broker.release_exec("run-1");

    // The broker thread outlives the release until the launcher's end
    // closes; what it hands out now is cut at once.
    auto late = ask(launcher_end->get());
    ASSERT_TRUE(late && late->passed);
    EXPECT_EQ(late->byte, 'k');
    EXPECT_EQ(read_to_end(late->passed.get()), "");
}

TEST(EgressBroker, FinishedExchangesLeaveTheListAndNothingLeaks) {
    StandInProxy proxy(kCredential);
    const std::set<int> before = open_descriptors();
    {
        BrokerOverSocketPair broker(proxy.port());
        std::vector<UniqueFd> still_open;
        for (int i = 0; i < 200; ++i) {
            auto reply = ask(broker.test_end.get());
            ASSERT_TRUE(reply && reply->passed);
            if (i % 100 == 0) {
                still_open.push_back(std::move(reply->passed));
                continue;
            }
            ASSERT_NE(exchange(reply->passed.get(), proxy_request("http://allowed.test/")).find("hello"),
                      std::string::npos);
        }
        auto last = ask(broker.test_end.get());
        ASSERT_TRUE(last && last->passed);
        // The broker lists a socket right after its reply.
        EXPECT_TRUE(eventually([&] { return broker.handed_out->size() == still_open.size() + 1; }))
            << broker.handed_out->size();
        broker.handed_out->release();
        broker.test_end.reset();
        ASSERT_TRUE(broker.thread->ends());
    }
    EXPECT_TRUE(eventually([&] { return proxy.open_connections() == 0; }));
    // Threads of earlier tests may still close theirs; none may be new.
    for (const int fd : open_descriptors()) EXPECT_TRUE(before.count(fd)) << "descriptor " << fd << " is new";
}

TEST(EgressBroker, ClosingTheOtherEndEndsTheThread) {
    StandInProxy proxy(kCredential);
    BrokerOverSocketPair broker(proxy.port());
    broker.test_end.reset();
    EXPECT_TRUE(broker.thread->ends());
}

}  // namespace
}  // namespace zenlow::testing
