#include "shell/launcher/proxy_forwarder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "egress_exchange.h"
#include "shell/egress/broker_registry.h"
#include "shell/egress/egress_broker.h"
#include "shell/egress/run_broker.h"

namespace zenlow::testing {
namespace {

// The sandbox's half in-process: a forwarder on 127.0.0.1:<ephemeral>, over
// a real broker registered as "run", towards the stand-in.
class Forwarder : public ::testing::Test {
protected:
    void SetUp() override {
        auto listener = open_proxy_listener(0);
        ASSERT_TRUE(listener);
        port_ = local_port(listener->get());
        auto broker_end = start_run_broker(*registry_, "run", proxy_.port());
        ASSERT_TRUE(broker_end);
        launcher_end_ = broker_end->get();
        thread_ =
            std::make_unique<WatchedThread>([listener = std::make_shared<UniqueFd>(std::move(*listener)),
                                             broker = std::make_shared<UniqueFd>(std::move(*broker_end))] {
                run_proxy_forwarder(std::move(*listener), std::move(*broker));
            });
    }
    void TearDown() override {
        // As a stopping broker does: the forwarder ends at its next
        // connection, and closing its end ends the broker thread.
        shutdown(launcher_end_, SHUT_RDWR);
        connect_to(port_);
        EXPECT_TRUE(thread_->ends());
        broker_.release_exec("run");
    }

    std::string fetch(const std::string& request) {
        const UniqueFd client = connect_to(port_);
        return client ? exchange(client.get(), request) : "<refused>";
    }

    StandInProxy proxy_{kCredential};
    std::shared_ptr<BrokerRegistry> registry_ = std::make_shared<BrokerRegistry>();
    EgressBroker broker_{registry_};
    std::uint16_t port_ = 0;
    int launcher_end_ = -1;  // owned by the forwarder
    std::unique_ptr<WatchedThread> thread_;
};

TEST_F(Forwarder, ConcurrentClientsGetTheirAnswers) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back([&] {
            if (fetch(proxy_request("http://allowed.test/")).ends_with("\r\n\r\nhello\n")) ++answered;
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(answered.load(), 32);
    EXPECT_EQ(proxy_.requests().size(), 32U);
}

TEST_F(Forwarder, HalfCloseIsPassedOnAndTheAnswerStillArrives) {
    const std::string body(100000, 'e');
    const std::string answer = fetch(proxy_request("http://echo.test/", "POST", body));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 100);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body));
}

TEST_F(Forwarder, RefusedUpstreamGivesTheClientEndOfStream) {
    proxy_.stop();
    const UniqueFd client = connect_to(port_);
    ASSERT_TRUE(client);
    EXPECT_EQ(read_to_end(client.get()), "");
    // The forwarder goes on after a refusal.
    EXPECT_EQ(fetch(""), "");
}

TEST_F(Forwarder, EveryDescriptorItMakesIsCloseOnExec) {
    const std::set<int> before = open_descriptors();
    const UniqueFd client = connect_to(port_);
    ASSERT_TRUE(send_text(client.get(), proxy_request("http://slow.test/")));
    char first_byte;
    ASSERT_EQ(recv(client.get(), &first_byte, 1, 0), 1);
    std::size_t checked = 0;
    for (const int fd : open_descriptors()) {
        if (before.count(fd) || fd == client.get()) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0) continue;  // the listing's own descriptor
        ++checked;
        EXPECT_EQ(flags & FD_CLOEXEC, FD_CLOEXEC) << "descriptor " << fd;
    }
    // The relay's two and their copies, the helper's listed copy, the
    // stand-in's end.
    EXPECT_GE(checked, 5U);
}

// The broker's end closed, or shut down while another descriptor of it stays
// open (as the registry's does when a broker thread stops): the forwarder
// ends, and later connections are refused rather than left hanging.
TEST(ForwarderBrokerGone, EndsTheForwarderAndRefusesLaterConnections) {
    for (const bool shut_down : {false, true}) {
        SCOPED_TRACE(shut_down ? "shut down" : "closed");
        auto listener = open_proxy_listener(0);
        ASSERT_TRUE(listener);
        const std::uint16_t port = local_port(listener->get());
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd helper_end(ends[0]);
        auto forwarder = start_proxy_forwarder(std::move(*listener), UniqueFd(ends[1]));
        ASSERT_TRUE(forwarder);
        WatchedThread watcher(
            [thread = std::make_shared<std::thread>(std::move(*forwarder))] { thread->join(); });

        UniqueFd other_copy;
        if (shut_down) {
            other_copy.reset(fcntl(helper_end.get(), F_DUPFD_CLOEXEC, 3));
            shutdown(helper_end.get(), SHUT_RDWR);
        } else {
            helper_end.reset();
        }
        const UniqueFd client = connect_to(port);
        ASSERT_TRUE(client);
        EXPECT_EQ(read_to_end(client.get()), "");
        ASSERT_TRUE(watcher.ends());
        EXPECT_FALSE(connect_to(port));
    }
}

}  // namespace
}  // namespace zenlow::testing
