#pragma once

// What exec answers look like: the exact key sets of its results and its
// exit object and event.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zenlow::testing {

// The keys of an object, in their written order.
inline std::vector<std::string> keys_of(const nlohmann::json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

inline const std::vector<std::string> kDiscardedKeys = {
    "cgroup_used", "disposition", "duration_ms", "exec_id", "exit", "output", "reason", "truncated"};
inline const std::vector<std::string> kFrozenKeys = {
    "cgroup_used", "changeset",     "disposition", "duration_ms", "exec_id",
    "exit",        "frozen_handle", "output",      "side_table",  "truncated"};

inline nlohmann::json exit_object(std::optional<int> code, std::optional<int> signal, bool timed_out,
                                  bool cancelled) {
    return {{"cancelled", cancelled},
            {"exit_code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)},
            {"lingering", nlohmann::json::array()},
            {"signal", signal ? nlohmann::json(*signal) : nlohmann::json(nullptr)},
            {"timed_out", timed_out}};
}

// The exit event of `id`: the exit object with "event" and "id".
inline nlohmann::json exit_event(const std::string& id, nlohmann::json exit) {
    exit["event"] = "shell_exited";
    exit["id"] = id;
    return exit;
}

}  // namespace zenlow::testing
