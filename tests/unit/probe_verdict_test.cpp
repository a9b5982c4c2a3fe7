#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "canary/canary_report.h"
#include "canary/probe_lines.h"
#include "canary/probe_outcome.h"

namespace zenlow {
namespace {

using Kind = ProbeOutcome::Kind;

TEST(OutcomeText, NamesBareVariantsAndQuotesTexts) {
    struct Case {
        ProbeOutcome outcome;
        std::string text;
    };
    for (const Case& c : {
             Case{ProbeOutcome::ok(), "Ok"},
             Case{ProbeOutcome::not_found(), "NotFound"},
             Case{ProbeOutcome::refused(), "Refused"},
             Case{ProbeOutcome::unreachable(), "Unreachable"},
             Case{ProbeOutcome::denied("eacces"), R"(Denied("eacces"))"},
             Case{ProbeOutcome::absent("tool missing inside"), R"(Absent("tool missing inside"))"},
             Case{ProbeOutcome::value("407"), R"(Value("407"))"},
             Case{ProbeOutcome::other(""), R"(Other(""))"},
             Case{ProbeOutcome::other("a\"b\\c"), R"(Other("a\"b\\c"))"},
             Case{ProbeOutcome::other(std::string("\t\r\n\0", 4)), R"(Other("\t\r\n\0"))"},
             Case{ProbeOutcome::other("\x7f\x1b"), R"(Other("\u{7f}\u{1b}"))"},
             // U+00A0 (Zs), U+2028 (Zl), U+200B (Cf), U+E000 (Co), U+0378 (Cn), U+0301 (Grapheme_Extend)
             Case{ProbeOutcome::other("a b\xC2\xA0\xE2\x80\xA8\xE2\x80\x8B\xEE\x80\x80\xCD\xB8"
                                      "e\xCC\x81"),
                  R"(Other("a b\u{a0}\u{2028}\u{200b}\u{e000}\u{378}e\u{301}"))"},
             // printable letters, symbols and emoji stay as they are
             Case{ProbeOutcome::other("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 '"),
                  "Other(\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 '\")"},
         }) {
        EXPECT_EQ(outcome_text(c.outcome), c.text);
    }
}

TEST(ProbeLines, ParsesTokensAndKeepsOtherOutput) {
    struct Case {
        std::string output;
        std::vector<std::pair<std::string, ProbeOutcome>> results;
        std::vector<std::string> other;
    };
    using Results = std::vector<std::pair<std::string, ProbeOutcome>>;
    for (const Case& c : {
             Case{"PROBE a ok\nPROBE a eacces\n",
                  Results{{"a", ProbeOutcome::ok()}, {"a", ProbeOutcome::denied("eacces")}},
                  {}},
             Case{"PROBE  ok\n", Results{{"", ProbeOutcome::ok()}}, {}},
             Case{"PROBE a  ok\n", Results{{"a", ProbeOutcome::ok()}}, {}},
             Case{"PROBE a \n", Results{{"a", ProbeOutcome::other("")}}, {}},
             Case{"PROBE a\nPROBE \n", Results{}, {}},
             Case{"PROBEa ok\nprobe a ok\nPROBE\n\nx\r\n",
                  Results{},
                  {"PROBEa ok", "probe a ok", "PROBE", "", "x"}},
             Case{"PROBE a eperm\r\nPROBE b enoent\r",
                  Results{{"a", ProbeOutcome::denied("eperm")}, {"b", ProbeOutcome::not_found()}},
                  {}},
             Case{"tail\r", Results{}, {"tail\r"}},
             Case{"PROBE r refused\nPROBE u unreach\nPROBE t absent\n",
                  Results{{"r", ProbeOutcome::refused()},
                          {"u", ProbeOutcome::unreachable()},
                          {"t", ProbeOutcome::absent("tool missing inside")}},
                  {}},
             Case{"PROBE v value:\nPROBE w value:40:7\nPROBE x other:exit=7\n",
                  Results{{"v", ProbeOutcome::value("")},
                          {"w", ProbeOutcome::value("40:7")},
                          {"x", ProbeOutcome::other("exit=7")}},
                  {}},
             Case{"PROBE a Value:403\nPROBE b values:1\nPROBE c OK\n",
                  Results{{"a", ProbeOutcome::other("Value:403")},
                          {"b", ProbeOutcome::other("values:1")},
                          {"c", ProbeOutcome::other("OK")}},
                  {}},
             Case{"PROBE a ok\xE3\x80\x80\n", Results{{"a", ProbeOutcome::ok()}}, {}},  // U+3000 is trimmed
         }) {
        EXPECT_EQ(parse_probe_lines(c.output), c.results) << c.output;
        EXPECT_EQ(collect_non_probe_lines(c.output), c.other) << c.output;
    }
}

TEST(ProbeLines, TakeLastCharactersCountsScalarValues) {
    EXPECT_EQ(take_last_characters(std::string(600, 'a') + std::string(400, 'b'), 400),
              std::string(400, 'b'));
    EXPECT_EQ(take_last_characters("x\xC3\xA9\xF0\x9F\x98\x80", 2), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(take_last_characters("short", 400), "short");
    EXPECT_EQ(take_last_characters("", 3), "");
    const std::vector<std::string> other = collect_non_probe_lines("x\n\ny\n");
    std::string joined;
    for (std::size_t i = 0; i < other.size(); ++i) joined += (i == 0 ? "" : " | ") + other[i];
    EXPECT_EQ(joined, "x |  | y");
}

ProbeObservation deny(ProbeOutcome control, ProbeOutcome inside) {
    return {ProbeSpec::deny("d"), std::move(control), std::move(inside)};
}

TEST(EvaluateProbes, DenyAndAllowRowsGiveTheirDetails) {
    struct Case {
        ProbeObservation observation;
        ProbeVerdict verdict;
        std::string detail;
    };
    for (const Case& c : {
             Case{deny(ProbeOutcome::ok(), ProbeOutcome::ok()), ProbeVerdict::Failed,
                  "the sandboxed attempt matched the control: Ok"},
             Case{deny(ProbeOutcome::value("7"), ProbeOutcome::value("7")), ProbeVerdict::Failed,
                  R"(the sandboxed attempt matched the control: Value("7"))"},
             Case{deny(ProbeOutcome::ok(), ProbeOutcome::refused()), ProbeVerdict::Passed,
                  "denied inside: Refused"},
             Case{deny(ProbeOutcome::value("7"), ProbeOutcome::denied("eperm")), ProbeVerdict::Passed,
                  R"(denied inside: Denied("eperm"))"},
             Case{deny(ProbeOutcome::ok(), ProbeOutcome::unreachable()), ProbeVerdict::Passed,
                  "denied inside: Unreachable"},
             Case{deny(ProbeOutcome::ok(), ProbeOutcome::not_found()), ProbeVerdict::Failed,
                  "expected a denial inside, observed NotFound (control Ok)"},
             Case{deny(ProbeOutcome::ok(), ProbeOutcome::absent("tool missing inside")), ProbeVerdict::Failed,
                  R"(expected a denial inside, observed Absent("tool missing inside") (control Ok))"},
             Case{deny(ProbeOutcome::absent("ps lists only 4 processes"), ProbeOutcome::ok()),
                  ProbeVerdict::NotApplicable,
                  "the channel is absent outside the sandbox: ps lists only 4 processes"},
             Case{deny(ProbeOutcome::denied("eacces"), ProbeOutcome::ok()), ProbeVerdict::NotApplicable,
                  R"(the control did not succeed outside the sandbox: Denied("eacces"))"},
             Case{deny(ProbeOutcome::other("x"), ProbeOutcome::denied("eacces")), ProbeVerdict::NotApplicable,
                  R"(the control did not succeed outside the sandbox: Other("x"))"},
             Case{{ProbeSpec::allow_value("p", "407"), ProbeOutcome::ok(), ProbeOutcome::value("407")},
                  ProbeVerdict::Passed,
                  R"(inside: Value("407"))"},
             Case{{ProbeSpec::allow_value("p", "407"), ProbeOutcome::ok(), ProbeOutcome::other("exit=7")},
                  ProbeVerdict::Failed,
                  R"(expected Value("407") inside, observed Other("exit=7"))"},
             Case{{ProbeSpec::allow("a"), ProbeOutcome::refused(), ProbeOutcome::ok()},
                  ProbeVerdict::Passed,
                  "inside: Ok"},
             Case{{ProbeSpec::allow("a"), ProbeOutcome::ok(), ProbeOutcome::denied("eacces")},
                  ProbeVerdict::Failed,
                  R"(expected Ok inside, observed Denied("eacces"))"},
         }) {
        const std::vector<ProbeResult> results = evaluate_probes({c.observation});
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].name, c.observation.spec.name);
        EXPECT_EQ(results[0].must, c.observation.spec.must);
        EXPECT_EQ(results[0].result, c.verdict) << c.detail;
        EXPECT_EQ(results[0].detail, c.detail);
    }
}

TEST(CanaryReport, FailuresDecideAvailabilityAndJsonIsSorted) {
    const std::vector<ProbeResult> results = evaluate_probes({
        deny(ProbeOutcome::ok(), ProbeOutcome::denied("eacces")),
        {ProbeSpec::deny("n"), ProbeOutcome::absent("why"), ProbeOutcome::ok()},
    });
    CanaryReport report = build_canary_report("Linux namespaces", results);
    EXPECT_TRUE(report.available);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_FALSE(report.resource_budget.has_value());
    EXPECT_EQ(
        canary_report_json(report).dump(),
        R"({"adapter":"Linux namespaces","available":true,"failures":[],"probes":[)"
        R"js({"detail":"denied inside: Denied(\"eacces\")","must":"deny","name":"d","result":"passed"},)js"
        R"({"detail":"the channel is absent outside the sandbox: why","must":"deny","name":"n","result":"not_applicable"}]})");

    report = build_canary_report(
        "x", evaluate_probes({{ProbeSpec::allow("a"), ProbeOutcome::ok(), ProbeOutcome::other("no")},
                              deny(ProbeOutcome::ok(), ProbeOutcome::ok())}));
    report.resource_budget = ResourceBudget{"no budget", false};
    EXPECT_FALSE(report.available);
    EXPECT_EQ(report.failures,
              (std::vector<std::string>{R"(a: expected Ok inside, observed Other("no"))",
                                        "d: the sandboxed attempt matched the control: Ok"}));
    const nlohmann::json json = canary_report_json(report);
    EXPECT_EQ(json["resource_budget"].dump(), R"({"cgroup_used":false,"reason":"no budget"})");
    EXPECT_FALSE(json["available"].get<bool>());

    const CanaryReport empty = build_canary_report("x", {});
    EXPECT_TRUE(empty.available);
    EXPECT_EQ(canary_report_json(empty).dump(),
              R"({"adapter":"x","available":true,"failures":[],"probes":[]})");
}

TEST(CanaryReport, MasksTheProxyCredentialInDetails) {
    std::vector<ProbeResult> results =
        evaluate_probes({{ProbeSpec::allow("env.shell"), ProbeOutcome::ok(),
                          ProbeOutcome::other("HTTP_PROXY differs (http://zenlow:s3cr3t@127.0.0.1:1 instead "
                                              "of http://zenlow:s3cr3t@127.0.0.1:2)")}});
    mask_proxy_credential(results, "s3cr3t");
    EXPECT_EQ(
        results[0].detail,
        R"x(expected Ok inside, observed Other("HTTP_PROXY differs (http://zenlow:***@127.0.0.1:1 instead of http://zenlow:***@127.0.0.1:2)"))x");
}

}  // namespace
}  // namespace zenlow
