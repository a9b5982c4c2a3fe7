#pragma once

// The end-to-end test client: starts the built helper with pipes on its
// standard streams, writes frames, and collects every frame it answers.
//
//   HelperProcess helper;
//   nlohmann::json answer = helper.request({{"op", "handshake"}, {"id", "a"}});
//   helper.close_stdin();
//   EXPECT_EQ(helper.wait_exit().code, 0);

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zenlow::testing {

// Generous: CI machines have two cores, and a shutdown waits for every job.
inline constexpr std::chrono::milliseconds kDefaultTimeout{60000};

// The path of the helper executable under test.
const char* helper_path();

// How the helper ended.
struct ExitStatus {
    bool exited = false;  // false: killed by a signal
    int code = -1;        // exit status, or the signal number
};

// One frame written by the helper.
struct Frame {
    std::string payload;  // the exact bytes
    nlohmann::json json;  // parsed; discarded value when the payload is no JSON
    bool is_event() const { return json.is_object() && json.contains("event"); }
};

// A big-endian length header and the payload.
std::string frame_bytes(std::string_view payload);

// bind_root for the directory `root` as it is now (its device and inode as
// the expected identity), with no protected paths and no shell. Fails the
// current test when `root` cannot be looked at.
nlohmann::json bind_root_request(const std::string& id, const std::string& root);

// The answer to request `id` that failed with `code` and `message`.
nlohmann::json failure(const std::string& id, const std::string& code, const std::string& message);

class HelperProcess {
public:
    struct Options {
        std::vector<std::string> arguments = {};  // after the program name
        bool close_stdout_reader = false;    // the application closes its end of stdout at once
        std::string executable = {};              // empty: helper_path()
    };

    HelperProcess();
    explicit HelperProcess(Options options);
    // Kills the helper if it still runs and reaps it.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Writes the request compactly in one frame. False when the helper no
    // longer reads (its stdin is closed).
    bool send(const nlohmann::json& request);
    bool send_payload(std::string_view payload);
    // Writes bytes as they are (headers included).
    bool send_raw(std::string_view bytes);
    void close_stdin();

    // The answer (not an event) with this id, waiting up to `timeout`; fails
    // the current test and returns a discarded value on time-out. Each answer
    // is handed out once.
    nlohmann::json wait_for(const std::string& id, std::chrono::milliseconds timeout = kDefaultTimeout);
    // The same, as the exact frame.
    std::optional<Frame> wait_for_frame(const std::string& id, std::chrono::milliseconds timeout = kDefaultTimeout);
    // send + wait_for(request["id"]).
    nlohmann::json request(const nlohmann::json& request, std::chrono::milliseconds timeout = kDefaultTimeout);

    // Events received so far whose "id" is `id`, in arrival order.
    std::vector<nlohmann::json> events_for(const std::string& id) const;
    // Every frame received so far, in arrival order.
    std::vector<Frame> frames() const;

    // Waits for the helper to end; kills it after the time-out (then the
    // current test fails). After it, stdout and stderr are complete.
    ExitStatus wait_exit(std::chrono::milliseconds timeout = kDefaultTimeout);
    // All of stderr; complete after wait_exit.
    std::string stderr_text() const;
    // Bytes after the last complete frame (a well-behaved helper leaves none).
    std::string trailing_stdout() const;

    pid_t pid() const { return pid_; }

private:
    void read_stdout();
    void read_stderr();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<ExitStatus> exit_status_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Frame> frames_;
    std::vector<bool> handed_out_;
    std::string partial_stdout_;
    std::string stderr_;
    bool stdout_closed_ = false;
    std::atomic<bool> helper_ended_{false};
    std::thread stdout_reader_;
    std::thread stderr_reader_;
};

// Sends a recover of `scratch_parent` and answers its answer.
nlohmann::json recover(HelperProcess& helper, const std::string& id, const std::string& scratch_parent);

}  // namespace zenlow::testing
