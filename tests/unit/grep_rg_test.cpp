// grep against ripgrep: over generated ASCII trees with .gitignore files,
// the same matches (path, line, column) as `rg --json -j1` told to honour
// .gitignore files only.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "generated_tree.h"
#include "temp_tree.h"
#include "workspace/grep_op.h"

namespace zenlow {
namespace {

using testing::run_command;
using testing::TempTree;
using testing::TreeGenerator;

// Random file body of up to 12 lines with up to 5 words each. Near misses such as "maat", "sword"
// and "words" exercise word boundaries and alternation. The empty word yields doubled spaces or
// empty lines.
std::string random_words(std::mt19937& random) {
    static const std::vector<std::string> words = {"match", "MATCH", "Match", "mat", "xy1", "word", "sword",
                                                   "words", "foo",   "bar",   "",    "maat", "xy22"};
    std::string text;
    const int lines = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < lines; ++i) {
        const int count = std::uniform_int_distribution<int>(0, 5)(random);
        for (int k = 0; k < count; ++k) {
            if (k > 0) text += ' ';
            text += words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(random)];
        }
        text += '\n';
    }
    return text;
}

// One request to send to both tools; literal maps to -F and ignore_case to -i.
struct Search {
    const char* pattern;
    bool literal;
    bool ignore_case;
};

// Wraps text in single quotes for the shell. Each embedded quote becomes '\'' (close the quoted
// run, add an escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs ripgrep in dir on one thread, with config files, .ignore files, global, exclude and parent
// ignores all switched off and no git repository required, so .gitignore files are the only ignore
// source. --hidden makes dot files searched, as grep does.
std::vector<std::string> rg_places(const std::string& dir, const Search& search) {
    std::string command = "cd " + shell_quote(dir) +
                          " && rg --json -j1 --no-config --hidden --no-ignore-dot --no-ignore-global "
                          "--no-ignore-exclude --no-ignore-parent --no-require-git";
    if (search.literal) command += " -F";
    if (search.ignore_case) command += " -i";
    command += " -e " + shell_quote(search.pattern) + " . </dev/null";
    std::istringstream lines(run_command(command));
    std::vector<std::string> places;
    for (std::string line; std::getline(lines, line);) {
        const auto message = nlohmann::json::parse(line);
        // Only "match" messages carry places; begin, end and summary messages are skipped.
        if (message["type"] != "match") continue;
        const auto& data = message["data"];
        std::string path = data["path"]["text"].get<std::string>();
        // ripgrep prints paths under "." as "./x"; dropping the prefix makes them
        // workspace-relative like grep's.
        if (path.rfind("./", 0) == 0) path.erase(0, 2);
        for (const auto& sub : data["submatches"]) {
            // Each submatch start is a 0-based byte offset; adding 1 gives grep's 1-based column,
            // which counts characters and equals the byte offset only because the generated trees
            // are ASCII.
            places.push_back(path + ":" + std::to_string(data["line_number"].get<std::size_t>()) + ":" +
                             std::to_string(sub["start"].get<std::size_t>() + 1));
        }
    }
    // Both sides are sorted, so set_difference can compare them whatever order each tool walked
    // the files in.
    std::sort(places.begin(), places.end());
    return places;
}

TEST(GrepAgainstRipgrep, GeneratedTreesGiveTheSameMatches) {
    // Without ripgrep there is nothing to compare against, so the test is skipped rather than
    // failed.
    if (run_command("rg --version 2>/dev/null").empty()) GTEST_SKIP() << "ripgrep is not installed";
    const Search searches[] = {
        {"match", true, false},        {"MATCH", true, true},         {"ma+t|xy[0-9]+", false, false},
        {"\\bword\\b", false, false},  {"^m.*h$", false, true},       {"o r", true, false},
        {"sword|xy22|bar", false, false},
    };
    // ripgrep knows no POSIX classes such as [[:alpha:]] in ignore rules.
    std::vector<std::string> rules;
    // Rules containing "[:" are dropped before the generator sees them, so neither tool meets them
    // in any .gitignore.
    for (const std::string& rule : testing::kRules) {
        if (rule.find("[:") == std::string::npos) rules.push_back(rule);
    }
    for (unsigned seed = 1; seed <= 12; ++seed) {
        TempTree tree;
        // Each of the 12 seeds builds a fresh tree, so the seed in a failure message reproduces
        // that tree.
        TreeGenerator(seed, random_words, rules).fill(tree, "", 3);
        UniqueFd root(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const Search& search : searches) {
            GrepRequest request;
            request.pattern = search.pattern;
            request.literal = search.literal;
            request.ignore_case = search.ignore_case;
            request.limit = 100000;
            // A failed request stops the test, since there are no places to compare.
            auto result = grep_workspace(root.get(), request, make_cancel_flag());
            ASSERT_TRUE(result.has_value()) << result.error();
            std::vector<std::string> places;
            for (const GrepMatch& m : result->matches) {
                places.push_back(m.path + ":" + std::to_string(m.line) + ":" + std::to_string(m.column));
            }
            std::sort(places.begin(), places.end());
            const auto want = rg_places(tree.path(), search);
            std::vector<std::string> extra, missing;
            // extra lists places only grep reported and missing lists places only ripgrep
            // reported; both must be empty.
            std::set_difference(places.begin(), places.end(), want.begin(), want.end(), std::back_inserter(extra));
            std::set_difference(want.begin(), want.end(), places.begin(), places.end(), std::back_inserter(missing));
            EXPECT_TRUE(extra.empty() && missing.empty())
                << "seed " << seed << " pattern " << search.pattern << " extra " << ::testing::PrintToString(extra)
                << " missing " << ::testing::PrintToString(missing);
        }
    }
}

}  // namespace
}  // namespace zenlow
