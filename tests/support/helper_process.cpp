/*
 * Starts the helper as a child process with pipes on its stdin, stdout and stderr, then runs two
 * reader threads that collect its output while the test thread writes requests. The stdout thread
 * cuts the stream into length-prefixed frames and appends them to frames_ under mutex_, waking
 * arrived_; wait_for_frame scans that list and marks each answer as handed out so it is returned
 * only once, while events stay readable through events_for. The stderr thread polls and keeps
 * reading until helper_ended_ is set and the pipe is empty. A test normally closes stdin, then
 * calls wait_exit, which reaps the child and joins both threads; the destructor kills and reaps a
 * child that was never reaped.
 */
#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace zenlow::testing {
namespace {

// Resets the descriptor to -1, so a second call, for example from the destructor after
// close_stdin, closes nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Loops because write may take only part of the buffer; EINTR retries, and any other error, such
// as EPIPE once the helper has closed its stdin (SIGPIPE is ignored), returns false.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

// An unset or empty ZENLOW_HELPER_PATH falls back to the path compiled in as ZENLOW_HELPER_PATH.
const char* helper_path() {
    const char* from_environment = std::getenv("ZENLOW_HELPER_PATH");
    return from_environment != nullptr && *from_environment != '\0' ? from_environment : ZENLOW_HELPER_PATH;
}

// The header holds the size as four big-endian bytes; a 300-byte payload gets 00 00 01 2C before
// its bytes. Sizes above 32 bits are truncated by the cast.
std::string frame_bytes(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    bytes.append(payload);
    return bytes;
}

// The device and inode are sent as decimal strings. When stat fails, st stays zeroed and the
// request is still built, so the caller gets a request and a recorded test failure.
nlohmann::json bind_root_request(const std::string& id, const std::string& root) {
    struct stat st {};
    // Not thrown: some callers bind from a thread of their own.
    if (::stat(root.c_str(), &st) != 0) ADD_FAILURE() << "cannot stat " << root;
    return {{"op", "bind_root"},
            {"id", id},
            {"root", root},
            {"expected_identity", {{"device", std::to_string(st.st_dev)}, {"file", std::to_string(st.st_ino)}}},
            {"protected_paths", nlohmann::json::array()},
            {"shell", nullptr}};
}

nlohmann::json failure(const std::string& id, const std::string& code, const std::string& message) {
    return {{"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

nlohmann::json recover(HelperProcess& helper, const std::string& id, const std::string& scratch_parent) {
    return helper.request({{"op", "recover"}, {"id", id}, {"scratch_parent", scratch_parent}});
}

HelperProcess::HelperProcess() : HelperProcess(Options{}) {}

// Ignoring SIGPIPE affects the whole test process, not just this object, and stays in force after
// it is destroyed.
HelperProcess::HelperProcess(Options options) {
    // A helper that stops reading must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // O_CLOEXEC keeps these ends out of other children; in this child, dup2 onto 0, 1 and 2 gives
    // copies without the flag, so only those three survive execv.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // The argument strings are built before fork, so the child only runs dup2, execv and _exit;
    // exit status 127 marks a failed dup2 or exec.
    std::vector<std::string> strings{options.executable.empty() ? std::string(helper_path()) : options.executable};
    strings.insert(strings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::signal(SIGPIPE, SIG_DFL);
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    // With the read end closed, the helper's writes to stdout fail with a broken pipe, and
    // stdout_closed_ makes every wait_for_frame fail at once instead of waiting.
    if (options.close_stdout_reader) {
        close_fd(stdout_fd_);
        stdout_closed_ = true;
    } else {
        // The threads keep `this`, which is why copying is deleted and the destructor joins them
        // before any member goes away.
        stdout_reader_ = std::thread([this] { read_stdout(); });
    }
    stderr_reader_ = std::thread([this] { read_stderr(); });
}

// Closing stdin first gives the helper end-of-input. Only a helper that wait_exit never reaped is
// killed and reaped here. helper_ended_ must be set before joining, or the stderr thread would
// poll forever.
HelperProcess::~HelperProcess() {
    close_stdin();
    if (!exit_status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    helper_ended_.store(true);
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

// Keeps bytes across reads until a whole frame is present; a 4-byte header of 00 00 00 05 followed
// by only 3 payload bytes stays in buffer until the last 2 arrive.
void HelperProcess::read_stdout() {
    std::string buffer;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(stdout_fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t start = 0;
        std::vector<Frame> complete;
        while (buffer.size() - start >= 4) {
            const auto* header = reinterpret_cast<const unsigned char*>(buffer.data() + start);
            const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                       (std::size_t{header[2]} << 8) | header[3];
            if (buffer.size() - start - 4 < length) break;
            Frame frame;
            frame.payload = buffer.substr(start + 4, length);
            // Parsing without exceptions turns a payload that is not JSON into a discarded value,
            // and the frame is still kept with its exact bytes.
            frame.json = nlohmann::json::parse(frame.payload, nullptr, false);
            complete.push_back(std::move(frame));
            start += 4 + length;
        }
        // Drops only the bytes of complete frames; a partial frame stays at the front for the next
        // read.
        buffer.erase(0, start);
        if (!complete.empty()) {
            // Frames from one read are published under one lock, so handed_out_ always has exactly
            // one flag per entry in frames_.
            std::lock_guard lock(mutex_);
            for (Frame& frame : complete) {
                frames_.push_back(std::move(frame));
                handed_out_.push_back(false);
            }
            arrived_.notify_all();
        }
    }
    // Reached on end of stream or a read error; leftover bytes go to trailing_stdout and waiting
    // threads learn that no more frames will come.
    std::lock_guard lock(mutex_);
    partial_stdout_ = std::move(buffer);
    stdout_closed_ = true;
    arrived_.notify_all();
}

// Children of the helper may inherit its stderr and outlive it, so the end of
// the stream is not awaited: once the helper has ended, what it wrote is
// already in the pipe, and reading stops when the pipe is empty.
void HelperProcess::read_stderr() {
    char chunk[4096];
    for (;;) {
        // The 50 ms poll timeout lets the loop notice helper_ended_ even when a surviving
        // grandchild keeps the write end open.
        pollfd entry{stderr_fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (helper_ended_.load()) break;
            continue;
        }
        const ssize_t got = ::read(stderr_fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard lock(mutex_);
        stderr_.append(chunk, static_cast<std::size_t>(got));
    }
}

bool HelperProcess::send(const nlohmann::json& request) { return send_payload(request.dump()); }

bool HelperProcess::send_payload(std::string_view payload) { return send_raw(frame_bytes(payload)); }

bool HelperProcess::send_raw(std::string_view bytes) { return stdin_fd_ >= 0 && write_all(stdin_fd_, bytes); }

void HelperProcess::close_stdin() { close_fd(stdin_fd_); }

// Each wake-up rescans the whole list from the start, and the first unreturned answer with this id
// wins. Frames already stored are still returned after stdout has closed, because the closed check
// comes after the scan.
std::optional<Frame> HelperProcess::wait_for_frame(const std::string& id, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            if (handed_out_[i] || frame.is_event() || !frame.json.is_object()) continue;
            const auto found = frame.json.find("id");
            if (found == frame.json.end() || !found->is_string() || *found != id) continue;
            handed_out_[i] = true;
            return frame;
        }
        if (stdout_closed_) {
            ADD_FAILURE() << "the helper's output ended without an answer for id \"" << id << "\"";
            return std::nullopt;
        }
        // A notification or spurious wake-up before the deadline loops back to the scan; only the
        // deadline itself ends the wait.
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
            ADD_FAILURE() << "no answer for id \"" << id << "\" within " << timeout.count() << " ms";
            return std::nullopt;
        }
    }
}

nlohmann::json HelperProcess::wait_for(const std::string& id, std::chrono::milliseconds timeout) {
    std::optional<Frame> frame = wait_for_frame(id, timeout);
    return frame ? frame->json : nlohmann::json(nlohmann::json::value_t::discarded);
}

// The request must carry a string "id"; at() and get() throw otherwise. A failed send returns a
// discarded value without waiting.
nlohmann::json HelperProcess::request(const nlohmann::json& request, std::chrono::milliseconds timeout) {
    if (!send(request)) {
        ADD_FAILURE() << "the helper no longer reads its input";
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return wait_for(request.at("id").get<std::string>(), timeout);
}

// Events are never marked as handed out, so every call returns all matching events received so
// far, including ones returned before.
std::vector<nlohmann::json> HelperProcess::events_for(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> events;
    for (const Frame& frame : frames_) {
        if (frame.is_event() && frame.json.value("id", nlohmann::json()) == id) events.push_back(frame.json);
    }
    return events;
}

std::vector<Frame> HelperProcess::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

// A second call returns the stored status. Otherwise it polls waitpid every 5 ms; at the deadline
// it kills the helper and reaps it in a blocking loop.
ExitStatus HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return *exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the helper did not end within " << timeout.count() << " ms; killed";
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    helper_ended_.store(true);
    // A normal exit gives the exit status; any other status is read as a signal number.
    exit_status_ = WIFEXITED(status) ? ExitStatus{true, WEXITSTATUS(status)} : ExitStatus{false, WTERMSIG(status)};
    // The helper is gone, so both streams reach their end.
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    return *exit_status_;
}

std::string HelperProcess::stderr_text() const {
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::string HelperProcess::trailing_stdout() const {
    std::lock_guard lock(mutex_);
    return partial_stdout_;
}

}  // namespace zenlow::testing
