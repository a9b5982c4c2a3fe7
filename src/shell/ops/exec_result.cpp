/*
 * Builds the JSON result of a finished exec from its outcome. The fields every run has come first,
 * then the fields of its disposition, either a discarded run or a frozen run.
 */
#include "shell/ops/exec_result.h"

#include "common/base64.h"
#include "protocol/result_builders.h"
#include "shell/ops/changeset_json.h"
#include "shell/ops/exec_events.h"

namespace zenlow {

nlohmann::json build_exec_result(const ExecOutcome& outcome, const std::string& exec_id,
                                 const std::optional<std::string>& frozen_handle) {
    nlohmann::json result = make_result_object();
    put_bool_field(result, "cgroup_used", outcome.cgroup_used);
    put_u64_field(result, "duration_ms", outcome.duration_ms);
    put_string_field(result, "exec_id", exec_id);
    result["exit"] = serialize_shell_exit(outcome.exit);
    std::string output;
    base64_encode_append(outcome.output, output);
    put_string_field(result, "output", std::move(output));
    put_bool_field(result, "truncated", outcome.truncated);
    // A discarded run ends here with its reason; no changeset or side table is added.
    if (const auto* discarded = std::get_if<Discarded>(&outcome.disposition)) {
        put_string_field(result, "disposition", "discarded");
        put_string_field(result, "reason", discarded->reason);
        return result;
    }
    const FrozenRun& run = std::get<FrozenRun>(outcome.disposition);
    put_string_field(result, "disposition", "frozen");
    // Without a given handle the field is the empty string; run_exec_arm passes a handle for every
    // frozen run.
    put_string_field(result, "frozen_handle", frozen_handle.value_or(""));
    result["changeset"] = serialize_changeset_summary(run.changeset);
    result["side_table"] = serialize_unsupported_entries(run.snapshot.unsupported);
    return result;
}

}  // namespace zenlow
