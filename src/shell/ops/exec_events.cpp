/*
 * Turns exec driver events into protocol JSON and forwards them to an event sink until closed.
 * shell_event_object picks the output shape or the exit shape, and serialize_shell_exit is shared
 * with the exec result. ExecEventForwarder guards its sink with a mutex so that close() cuts off
 * later events. forward_exec_events wraps a shared forwarder as the driver's callback.
 */
#include "shell/ops/exec_events.h"

#include "common/base64.h"
#include "protocol/result_builders.h"

namespace zenlow {
namespace {

nlohmann::json optional_int(const std::optional<std::int32_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json serialize_shell_exit(const ShellExit& exit) {
    nlohmann::json lingering = nlohmann::json::array();
    for (const LingeringProcess& process : exit.lingering) {
        nlohmann::json object = make_result_object();
        put_string_field(object, "command", process.command);
        object["pid"] = process.pid;
        put_u64_field(object, "start_time", process.start_time);
        lingering.push_back(std::move(object));
    }
    nlohmann::json object = make_result_object();
    put_bool_field(object, "cancelled", exit.cancelled);
    object["exit_code"] = optional_int(exit.exit_code);
    object["lingering"] = std::move(lingering);
    object["signal"] = optional_int(exit.signal);
    put_bool_field(object, "timed_out", exit.timed_out);
    return object;
}

nlohmann::json shell_event_object(const std::string& request_id, const ExecEvent& event) {
    if (const auto* chunk = std::get_if<OutputChunk>(&event)) {
        nlohmann::json object = make_result_object();
        std::string bytes;
        base64_encode_append(chunk->bytes, bytes);
        put_string_field(object, "bytes", std::move(bytes));
        put_string_field(object, "event", "output");
        put_string_field(object, "id", request_id);
        put_string_field(object, "stream", chunk->stream == OutputStream::Stderr ? "stderr" : "stdout");
        return object;
    }
    // Any event that is not an output chunk is read as a ShellExit; std::get throws if it is
    // neither.
    nlohmann::json object = serialize_shell_exit(std::get<ShellExit>(event));
    put_string_field(object, "event", "shell_exited");
    put_string_field(object, "id", request_id);
    return object;
}

void ExecEventForwarder::emit(const ExecEvent& event) const {
    {
        std::lock_guard lock(mutex_);
        // Skips the serialization once closed; the lock is not held while the object is built.
        if (!sink_) return;
    }
    nlohmann::json object = shell_event_object(request_id_, event);
    std::lock_guard lock(mutex_);
    // Checked again because close() may have run while the object was being built.
    if (sink_) sink_->emit(std::move(object));
}

void ExecEventForwarder::close() {
    // Declared before the guard, so it is destroyed after the lock is released and the sink is let
    // go outside the mutex.
    EventSinkRef dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(sink_);
}

ExecEventSink forward_exec_events(std::shared_ptr<const ExecEventForwarder> forwarder) {
    // The lambda owns a share of the forwarder, so the forwarder stays valid as long as any copy
    // of the sink does, even after its ExecRegistration is gone.
    return [forwarder = std::move(forwarder)](ExecEvent event) { forwarder->emit(event); };
}

}  // namespace zenlow
