#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canary/probe_outcome.h"
#include "shell/exec/resource_budget.h"

namespace zenlow {

// The answer of a canary request.
struct CanaryReport {
    std::string adapter;
    std::vector<ProbeResult> probes;
    std::vector<std::string> failures;  // "{name}: {detail}" per failed probe, in order
    std::optional<ResourceBudget> resource_budget;
    bool available = false;  // exactly when failures is empty
};

// One result per observation, in order. A deny probe needs a succeeding
// control (Ok or Value) to be judged: then an inside outcome equal to the
// control fails, a denial (Denied, Refused, Unreachable) passes and anything
// else fails. An allow probe passes when the inside outcome equals the
// expected one (Ok unless the ProbeSpec names one); its control is not consulted.
std::vector<ProbeResult> evaluate_probes(const std::vector<ProbeObservation>& observations);

// Shows "zenlow:{credential}@" as "zenlow:***@" in every detail: the
// environment checks quote the proxy variables, which hold the credential.
void mask_proxy_credential(std::vector<ProbeResult>& results, std::string_view credential);

// The report over `results`, without a resource budget; not_applicable
// results never make the sandbox unavailable.
CanaryReport build_canary_report(std::string adapter, std::vector<ProbeResult> results);

// The canary result object: {"adapter","available","failures","probes":
// [{"detail","must","name","result"}],"resource_budget"?}, keys sorted; the
// budget member is left out (never null) when the report has none.
nlohmann::json canary_report_json(const CanaryReport& report);

}  // namespace zenlow
