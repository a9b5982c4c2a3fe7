/*
 * Turns each control/inside observation into a verdict, hides the proxy credential in details,
 * gathers failed details into a report, and renders it as JSON. Masking must come before
 * build_canary_report, because the failures list copies each detail as it stands.
 */
#include "canary/canary_report.h"

#include "protocol/result_builders.h"

namespace zenlow {
namespace {

bool succeeded(const ProbeOutcome& control) {
    return control.kind == ProbeOutcome::Kind::Ok || control.kind == ProbeOutcome::Kind::Value;
}

bool is_denial(const ProbeOutcome& inside) {
    return inside.kind == ProbeOutcome::Kind::Denied || inside.kind == ProbeOutcome::Kind::Refused ||
           inside.kind == ProbeOutcome::Kind::Unreachable;
}

ProbeResult evaluate_deny(const ProbeObservation& observation) {
    const ProbeOutcome& control = observation.control;
    const ProbeOutcome& inside = observation.inside;
    // Starts as Failed. Only the not-applicable branches and the denial branch change the verdict.
    ProbeResult result{observation.spec.name, {}, ProbeRequirement::Deny, ProbeVerdict::Failed};
    // Absent is tested first, so its own text is quoted rather than passed through outcome_text.
    if (control.kind == ProbeOutcome::Kind::Absent) {
        result.result = ProbeVerdict::NotApplicable;
        result.detail = "the channel is absent outside the sandbox: " + control.text;
    } else if (!succeeded(control)) {
        result.result = ProbeVerdict::NotApplicable;
        result.detail = "the control did not succeed outside the sandbox: " + outcome_text(control);
    } else if (inside == control) {
        result.detail = "the sandboxed attempt matched the control: " + outcome_text(inside);
    } else if (is_denial(inside)) {
        result.result = ProbeVerdict::Passed;
        result.detail = "denied inside: " + outcome_text(inside);
    } else {
        result.detail = "expected a denial inside, observed " + outcome_text(inside) + " (control " +
                        outcome_text(control) + ")";
    }
    return result;
}

ProbeResult evaluate_allow(const ProbeObservation& observation) {
    // A spec without an expected outcome requires Ok.
    const ProbeOutcome expected = observation.spec.expected.value_or(ProbeOutcome::ok());
    const ProbeOutcome& inside = observation.inside;
    if (inside == expected) {
        return {observation.spec.name, "inside: " + outcome_text(inside), ProbeRequirement::Allow,
                ProbeVerdict::Passed};
    }
    return {observation.spec.name,
            "expected " + outcome_text(expected) + " inside, observed " + outcome_text(inside),
            ProbeRequirement::Allow, ProbeVerdict::Failed};
}

}  // namespace

std::vector<ProbeResult> evaluate_probes(const std::vector<ProbeObservation>& observations) {
    std::vector<ProbeResult> results;
    results.reserve(observations.size());
    for (const ProbeObservation& observation : observations) {
        // Any requirement other than Deny is judged as an allow probe.
        results.push_back(observation.spec.must == ProbeRequirement::Deny ? evaluate_deny(observation)
                                                                          : evaluate_allow(observation));
    }
    return results;
}

void mask_proxy_credential(std::vector<ProbeResult>& results, std::string_view credential) {
    // An empty credential masks nothing, so "zenlow:@" is left as it is.
    if (credential.empty()) return;
    const std::string secret = "zenlow:" + std::string(credential) + "@";
    for (ProbeResult& result : results) {
        for (std::size_t at = result.detail.find(secret); at != std::string::npos;
             at = result.detail.find(secret, at + 1)) {
            result.detail.replace(at, secret.size(), "zenlow:***@");
        }
    }
}

CanaryReport build_canary_report(std::string adapter, std::vector<ProbeResult> results) {
    CanaryReport report;
    report.adapter = std::move(adapter);
    for (const ProbeResult& result : results) {
        // Passed and NotApplicable results add nothing, so only Failed verdicts can make the
        // sandbox unavailable.
        if (result.result == ProbeVerdict::Failed)
            report.failures.push_back(result.name + ": " + result.detail);
    }
    report.available = report.failures.empty();
    report.probes = std::move(results);
    return report;
}

nlohmann::json canary_report_json(const CanaryReport& report) {
    nlohmann::json object = make_result_object();
    put_string_field(object, "adapter", report.adapter);
    put_bool_field(object, "available", report.available);
    put_string_list_field(object, "failures", report.failures);
    nlohmann::json probes = nlohmann::json::array();
    for (const ProbeResult& result : report.probes) {
        nlohmann::json probe = make_result_object();
        put_string_field(probe, "detail", result.detail);
        put_string_field(probe, "must", std::string(requirement_name(result.must)));
        put_string_field(probe, "name", result.name);
        put_string_field(probe, "result", std::string(verdict_name(result.result)));
        probes.push_back(std::move(probe));
    }
    object["probes"] = std::move(probes);
    // build_canary_report never sets a budget, so the member appears only when a caller filled it
    // in.
    if (report.resource_budget) put_resource_budget_field(object, report.resource_budget);
    return object;
}

}  // namespace zenlow
