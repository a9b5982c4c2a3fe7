#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zenlow {

// What one attempt at a probe observed, inside the sandbox or outside it.
// Variants without a text keep it empty, so equality is variant plus text,
// byte for byte.
struct ProbeOutcome {
    enum class Kind { Ok, Denied, NotFound, Refused, Unreachable, Absent, Value, Other };

    Kind kind = Kind::Ok;
    std::string text;

    static ProbeOutcome ok() { return {Kind::Ok, {}}; }
    // `reason` is "eacces" or "eperm".
    static ProbeOutcome denied(std::string reason) { return {Kind::Denied, std::move(reason)}; }
    static ProbeOutcome not_found() { return {Kind::NotFound, {}}; }
    static ProbeOutcome refused() { return {Kind::Refused, {}}; }
    static ProbeOutcome unreachable() { return {Kind::Unreachable, {}}; }
    // The channel or tool the attempt needs is missing; `what` says which.
    static ProbeOutcome absent(std::string what) { return {Kind::Absent, std::move(what)}; }
    static ProbeOutcome value(std::string value) { return {Kind::Value, std::move(value)}; }
    static ProbeOutcome other(std::string description) { return {Kind::Other, std::move(description)}; }

    bool operator==(const ProbeOutcome&) const = default;
};

// The form every detail text shows: Ok, NotFound, Refused, Unreachable, or
// Name("text") with the text as a quoted literal (\" \\ \t \r \n \0 escaped,
// other characters that are not printable or are Grapheme_Extend as \u{hex}).
std::string outcome_text(const ProbeOutcome& outcome);

// What a probe demands of the sandbox.
enum class ProbeRequirement { Deny, Allow };
// The evaluation of one probe.
enum class ProbeVerdict { Passed, Failed, NotApplicable };

// "deny", "allow"; "passed", "failed", "not_applicable".
std::string_view requirement_name(ProbeRequirement must);
std::string_view verdict_name(ProbeVerdict result);

// One planned probe. Allow probes require `expected` inside (Ok when
// absent); deny probes leave it absent.
struct ProbeSpec {
    std::optional<ProbeOutcome> expected;
    std::string name;
    ProbeRequirement must = ProbeRequirement::Deny;

    static ProbeSpec deny(std::string name) {
        return {std::nullopt, std::move(name), ProbeRequirement::Deny};
    }
    static ProbeSpec allow(std::string name) {
        return {std::nullopt, std::move(name), ProbeRequirement::Allow};
    }
    // The proxy probes: "407" or "403" required inside.
    static ProbeSpec allow_value(std::string name, std::string value) {
        return {ProbeOutcome::value(std::move(value)), std::move(name), ProbeRequirement::Allow};
    }

    bool operator==(const ProbeSpec&) const = default;
};

// The input of evaluation: the helper's own attempt outside the sandbox (Ok
// for a probe without one) and what was observed inside.
struct ProbeObservation {
    ProbeSpec spec;
    ProbeOutcome control;
    ProbeOutcome inside;
};

// One evaluated probe.
struct ProbeResult {
    std::string name;
    std::string detail;
    ProbeRequirement must = ProbeRequirement::Deny;
    ProbeVerdict result = ProbeVerdict::Passed;

    bool operator==(const ProbeResult&) const = default;
};

}  // namespace zenlow
