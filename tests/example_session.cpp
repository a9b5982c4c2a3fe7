// A short scripted conversation with the helper, printed request by request
// with the answers: example_session HELPER_EXECUTABLE WORKSPACE_DIRECTORY.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"

using nlohmann::json;

namespace {

// Shared by show and show_exec, so each request gets the next decimal id ("1", "2", ...). The
// proceed_to_freeze request that show_exec sends through show also uses one.
int next_id = 0;

// Stamps a fresh id, prints the request, sends it and prints the frame answered under that id. The
// array form keeps its id at index 1, after the op: the third request,
// {"list","","root-1","",100}, goes out as {"list","3","root-1","",100}.
void show(zenlow::testing::HelperProcess& helper, json request) {
    const std::string id = std::to_string(++next_id);
    if (request.is_array()) {
        request[1] = id;
    } else {
        request["id"] = id;
    }
    std::cout << "> " << request.dump() << "\n";
    helper.send(request);
    // A request that does not decode is answered with the empty id.
    const bool refused = request.is_object() && request["op"] == "Handshake";
    // The answer exactly as the helper wrote it.
    const auto answer = helper.wait_for_frame(refused ? "" : id);
    // A missing answer prints as "(no answer)" so the session keeps going.
    std::cout << "< " << (answer ? answer->payload : std::string("(no answer)")) << "\n\n";
}

// True once any collected event for the exec is shell_exited. This is the stop condition of
// show_exec's wait.
bool has_exited(const std::vector<json>& events) {
    return std::any_of(events.begin(), events.end(), [](const json& e) { return e["event"] == "shell_exited"; });
}

// An exec, its events as they come, the application's decision once the
// command has ended, and then the exec's answer.
void show_exec(zenlow::testing::HelperProcess& helper, json request) {
    // Takes its own id rather than going through show, because the events must be watched before
    // the exec's answer is awaited.
    const std::string id = std::to_string(++next_id);
    request["id"] = id;
    std::cout << "> " << request.dump() << "\n";
    helper.send(request);
    // Polls every 10 ms, at most 6000 times (about 60 seconds). The loop also ends without
    // shell_exited, and whatever events arrived are still printed.
    for (int tries = 0; tries < 6000 && !has_exited(helper.events_for(id)); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Prints, in arrival order, only the event frames of this exec from everything collected so
    // far.
    for (const zenlow::testing::Frame& frame : helper.frames()) {
        if (frame.is_event() && frame.json["id"] == id) std::cout << "< " << frame.payload << "\n";
    }
    std::cout << "\n";
    // The acknowledgement names the exec through request_id. It gets its own id, and show prints
    // its answer.
    show(helper, {{"op", "proceed_to_freeze"}, {"request_id", id}});
    // The exec's answer is awaited under the exec's own id, separately from the acknowledgement's
    // answer.
    const auto answer = helper.wait_for_frame(id);
    std::cout << "< " << (answer ? answer->payload : std::string("(no answer)")) << "\n\n";
}

}  // namespace

// Exit status 2 marks wrong usage; status 1 marks a failed setup or a helper that did not exit
// with 0.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: example_session HELPER_EXECUTABLE WORKSPACE_DIRECTORY\n";
        return 2;
    }
    // The workspace, and beside it the application's protected directory
    // holding the scratch parent of the shell commands.
    const std::string base = argv[2];
    const std::string workspace = base + "/ws";
    const std::string protected_dir = base + "/prot";
    const std::string scratch_parent = protected_dir + "/sp";
    // mkdir results are ignored, so directories left from an earlier run are reused.
    for (const std::string& dir : {workspace, protected_dir, scratch_parent}) ::mkdir(dir.c_str(), 0755);
    ::mkdir((workspace + "/src").c_str(), 0755);
    std::ofstream(workspace + "/notes.txt") << "hello from the workspace\nsecond line\n";
    std::ofstream(workspace + "/src/main.c") << "int main(void) { return 0; }  /* hello */\n";
    // Device and inode of the workspace are sent as decimal strings in expected_identity. The
    // bind_root tests show that a mismatch there refuses the binding.
    struct stat st {};
    if (::stat(workspace.c_str(), &st) != 0) {
        std::perror("stat workspace");
        return 1;
    }

    zenlow::testing::HelperProcess::Options options;
    options.executable = argv[1];
    // Starts the helper executable named on the command line. Requests and answers go through this
    // object.
    zenlow::testing::HelperProcess helper(options);
    std::cout << "helper " << argv[1] << " on workspace " << workspace << "\n\n";

    show(helper, {{"op", "handshake"}});
    // The first binding in a fresh helper, so it becomes root-1, which every later request names.
    // Its scratch parent sits inside the protected directory.
    show(helper, {{"op", "bind_root"},
                  {"root", workspace},
                  {"expected_identity", {{"device", std::to_string(st.st_dev)}, {"file", std::to_string(st.st_ino)}}},
                  {"protected_paths", json::array()},
                  {"shell",
                   {{"shell", "/bin/sh"},
                    {"scratch_parent", scratch_parent},
                    {"allow_network", false},
                    {"protected_paths", {protected_dir}}}}});
    // The array form: the op, then the fields in declaration order.
    show(helper, json::array({"list", "", "root-1", "", 100}));
    show(helper, {{"op", "read"}, {"root_handle", "root-1"}, {"path", "notes.txt"}, {"max_bytes", 4096}});
    show(helper, {{"op", "glob"}, {"root_handle", "root-1"}, {"path", ""}, {"pattern", "**/*.c"},
                  {"include_ignored", false}, {"limit", 10}});
    show(helper, {{"op", "grep"}, {"root_handle", "root-1"}, {"path", ""}, {"pattern", "hello"}, {"literal", true},
                  {"ignore_case", false}, {"context", 0}, {"limit", 10}});
    show(helper, {{"op", "write_atomic"}, {"root_handle", "root-1"}, {"path", "greeting.txt"},
                  {"bytes", "aGVsbG8K"}});  // "hello\n"
    show(helper, {{"op", "rename"}, {"root_handle", "root-1"}, {"from", "greeting.txt"}, {"to", "hello.txt"}});
    show(helper, {{"op", "remove"}, {"root_handle", "root-1"}, {"path", "hello.txt"}, {"kind", "file"}});
    // Shell commands wait for the sandbox check (the canary) on this computer.
    show(helper, {{"op", "exec"}, {"root_handle", "root-1"}, {"command", "ls"}});
    // Runs the sandbox check on root-1. The exec just before it is refused, and the exec after it
    // can run.
    show(helper, {{"op", "canary"}, {"root_handle", "root-1"}});
    // The command reads notes.txt and writes new.txt. The read of new.txt follows the
    // apply_changeset of frozen-1.
    show_exec(helper, {{"op", "exec"}, {"root_handle", "root-1"}, {"command", "cat notes.txt; echo new > new.txt"}});
    show(helper, {{"op", "apply_changeset"}, {"root_handle", "root-1"}, {"frozen_handle", "frozen-1"}});
    show(helper, {{"op", "read"}, {"root_handle", "root-1"}, {"path", "new.txt"}, {"max_bytes", 4096}});
    // Passes the same scratch parent as the shell policy.
    show(helper, {{"op", "recover"}, {"scratch_parent", scratch_parent}});
    // root-999 was never bound; the bind_root tests show such a handle answered as an unknown root
    // handle.
    show(helper, {{"op", "read"}, {"root_handle", "root-999"}, {"path", "notes.txt"}, {"max_bytes", 4096}});
    // Op names are matched by case, so this is the request show waits for under the empty id.
    show(helper, {{"op", "Handshake"}});
    // Released last, after every request that uses root-1.
    show(helper, {{"op", "release_root"}, {"root_handle", "root-1"}});

    // Closing stdin is the end of input; the helper is expected to exit on it.
    helper.close_stdin();
    const zenlow::testing::ExitStatus status = helper.wait_exit();
    std::cout << "end of input: the helper exited with status " << status.code << "\n";
    // Succeeds only on a normal exit with code 0; a signal or any other code returns 1.
    return status.exited && status.code == 0 ? 0 : 1;
}
