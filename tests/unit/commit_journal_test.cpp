/*
 * Tests the commit journal's line format: journal_line renders one JSON record per line,
 * parse_commit_journal reads records back, and append_journal_record and read_commit_journal do
 * the same against a file. The reader accepts several encodings of a record: keys in any order
 * with extra keys, positional arrays, numeric op indexes and kinds given as {name:null}. It stops
 * without error at the first line it cannot take and ignores what follows. A torn last line is
 * dropped, and end_offset and ends_with_line_feed report where the kept records end.
 */
#include "commit/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

// Content and metadata are plain strings the journal carries through as written.
const std::string kContent(64, 'c');
const std::string kMetadata(64, 'm');

// Revision fields in order are kind, content, mode, metadata and link target, matching the key
// names in the golden modify_file line.
const Revision kFile{EntryKind::Regular, kContent, 0644, kMetadata, {}};
const Revision kDir{EntryKind::Directory, {}, 0755, kMetadata, {}};
const Revision kLink{EntryKind::Symlink, {}, {}, {}, "t"};

// Ten operation kinds in one plan, so a round trip covers each of their encodings; the non-ASCII
// root checks that é survives.
PlanRecord plan_of_every_operation() {
    return PlanRecord{"exec-1", "/w/é",
                      {DeleteFile{"a", kFile}, DeleteSymlink{"b", kLink}, DeleteDirectory{"c", kDir},
                       ModifyFile{"d", kFile, Revision{EntryKind::Regular, kMetadata, 0755, kContent, {}}}, Chmod{"e", kDir, 0555},
                       ReplaceSymlink{"f", kLink, "../x"}, AddFile{"g/h", kFile}, AddDirectory{"i", 0500},
                       AddSymlink{"j", "k"}, FinalizeDirectoryMode{"i", 0500}}};
}

// A parse failure fails the current test and yields an empty list, so a count case reports 0 plus
// the error instead of aborting.
std::vector<JournalRecord> records_of(std::string_view bytes) {
    auto read = parse_commit_journal(bytes);
    EXPECT_TRUE(read) << read.error();
    return read ? read->records : std::vector<JournalRecord>{};
}

TEST(CommitJournal, GoldenLines) {
    struct Case {
        JournalRecord record;
        std::string line;
    };
    for (const Case& c : {
             Case{OutcomeRecord{4, OutcomeResult::Conflict, "the directory is not empty"},
                  R"({"record":"outcome","index":4,"result":"conflict","reason":"the directory is not empty"})"},
             Case{OutcomeRecord{0, OutcomeResult::Applied, {}}, R"({"record":"outcome","index":0,"result":"applied"})"},
             Case{TerminalRecord{12, 1, 2, 1, false, false},
                  R"({"record":"terminal","applied":12,"conflicts":1,"unapplied":2,"parked":1,"partial":false,"recovered":false})"},
             Case{PlanRecord{"exec-a", "/w", {}}, R"({"record":"plan","exec_id":"exec-a","workspace_root":"/w","operations":[]})"},
             Case{PlanRecord{"e", "/w", {AddFile{"q\"b\\s\tu\x01é", Revision{}}}},
                  R"({"record":"plan","exec_id":"e","workspace_root":"/w","operations":[{"op":"add_file","path":"q\"b\\s\tu\u0001é","revision":{"kind":"unsupported"}}]})"},
             Case{PlanRecord{"e", "/w", {ModifyFile{"m", Revision{EntryKind::Regular, "c", 493, "m", {}}, kLink}}},
                  R"({"record":"plan","exec_id":"e","workspace_root":"/w","operations":[{"op":"modify_file","path":"m","expected":{"kind":"regular","content":"c","mode":493,"metadata":"m"},"revision":{"kind":"symlink","target":"t"}}]})"},
         }) {
        // Each rendered line ends with exactly one LF.
        EXPECT_EQ(journal_line(c.record), c.line + "\n");
    }
}

TEST(CommitJournal, EveryVariantReadsBack) {
    const std::vector<JournalRecord> written = {
        plan_of_every_operation(),
        OutcomeRecord{0, OutcomeResult::Applied, {}},
        OutcomeRecord{1, OutcomeResult::Conflict, "c"},
        OutcomeRecord{2, OutcomeResult::Unapplied, "u"},
        OutcomeRecord{3, OutcomeResult::Error, "e"},
        OutcomeRecord{18446744073709551615ULL, OutcomeResult::Parked, "p"},
        TerminalRecord{1, 2, 3, 4, true, true},
    };
    std::string bytes;
    for (const JournalRecord& record : written) bytes += journal_line(record);
    auto read = parse_commit_journal(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->records, written);
    // end_offset covers every byte, and the final terminal record makes the journal finished.
    EXPECT_EQ(read->end_offset, bytes.size());
    EXPECT_TRUE(read->ends_with_line_feed);
    EXPECT_TRUE(journal_finished(*read));
}

TEST(CommitJournal, ReaderTable) {
    const std::string outcome = R"({"record":"outcome","index":1,"result":"applied"})";
    const std::string terminal = journal_line(TerminalRecord{1, 0, 0, 0, false, false});
    const auto op_line = [](const std::string& op) {
        return R"({"record":"plan","exec_id":"e","workspace_root":"/w","operations":[)" + op + "]}\n";
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t records;
    };
    // Each count is the number of records kept before the reader stops; a stop is not an error.
    // For example, "unparsable middle line stops" keeps 1 even though a valid outcome follows the
    // bad line. Modes are limited to 32 bits: 4294967295 reads, and one more stops. Indexes must
    // be plain integers, so 1.0, 1e3 and -0 stop. Op index 10 stops, one past the ten kinds. In
    // the array form, 420 is the decimal mode 0644.
    for (const Case& c : {
             Case{"empty file", "", 0},
             Case{"last line complete without LF", outcome + "\n" + outcome, 2},
             Case{"torn last line", outcome + "\n" + outcome.substr(0, 20), 1},
             Case{"blank lines and CRLF", "\n  \n" + outcome + "\r\n\t\n" + outcome + "\r\n", 2},
             Case{"Unicode white space around a record", "\u3000" + outcome + "\u00a0\n", 1},
             Case{"unparsable middle line stops", outcome + "\n{\n" + outcome + "\n", 1},
             Case{"two records on one line stop", outcome + "\n" + outcome + outcome + "\n" + outcome + "\n", 1},
             Case{"op as index 3", op_line(R"({"op":3,"path":"a","expected":{"kind":"regular"},"revision":{"kind":"regular"}})"), 1},
             Case{"op as index 10 stops", op_line(R"({"op":10,"path":"a","mode":1})"), 0},
             Case{"mode 4294967296 stops", op_line(R"({"op":"add_directory","path":"a","mode":4294967296})"), 0},
             Case{"mode 4294967295 reads", op_line(R"({"op":"add_directory","path":"a","mode":4294967295})"), 1},
             Case{"duplicate key stops", R"({"record":"outcome","index":1,"index":2,"result":"applied"})", 0},
             Case{"duplicate tag stops", R"({"record":"outcome","record":"outcome","index":1,"result":"applied"})", 0},
             Case{"reordered keys, extra key, null reason",
                  R"({"reason":null,"x":[1,{"y":2}],"result":"applied","index":1,"record":"outcome"})", 1},
             Case{"array forms", std::string(R"(["outcome",1,"error"])" "\n" R"(["outcome",1,{"error":{}},"r"])" "\n") +
                                    R"(["terminal",1,2,3,4,true,false])" "\n" +
                                    op_line(R"([6,"a",["regular",null,420]])"),
                  4},
             Case{"outcome array with four fields stops", R"(["outcome",1,"error","r","x"])", 0},
             Case{"kind as {name:null}", op_line(R"({"op":"add_file","path":"a","revision":{"kind":{"regular":null}}})"), 1},
             Case{"a float index stops", R"({"record":"outcome","index":1.0,"result":"applied"})", 0},
             Case{"an exponent stops", R"({"record":"outcome","index":1e3,"result":"applied"})", 0},
             Case{"-0 stops", R"({"record":"outcome","index":-0,"result":"applied"})", 0},
             Case{"a missing field stops", R"({"record":"outcome","result":"applied"})", 0},
             Case{"an unknown record stops", R"({"record":"other"})", 0},
             Case{"a string is no record", R"("outcome")", 0},
             Case{"terminal anywhere", outcome + "\n" + terminal, 2},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(records_of(c.bytes).size(), c.records);
    }
    // A null reason reads as an absent one, and the result may be the tagged form
    // {"conflict":null}.
    const auto outcome_read = records_of(R"({"reason":null,"result":{"conflict":null},"index":7,"record":"outcome"})");
    ASSERT_EQ(outcome_read.size(), 1u);
    EXPECT_EQ(outcome_read[0], JournalRecord(OutcomeRecord{7, OutcomeResult::Conflict, {}}));
    // Numeric op 3 must decode to ModifyFile, the fourth kind in the plan's order.
    const auto op3 = records_of(op_line(R"({"op":3,"path":"a","expected":{"kind":"regular"},"revision":{"kind":"regular"}})"));
    ASSERT_EQ(op3.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ModifyFile>(std::get<PlanRecord>(op3[0]).operations.at(0)));
}

// Bytes that are not UTF-8 fail the whole read only on a complete line the reader reaches. After a
// stop, or inside a torn last line, they are ignored.
TEST(CommitJournal, NonUtf8LinesFailUnlessTornOrNeverReached) {
    const std::string outcome = R"({"record":"outcome","index":1,"result":"applied"})";
    struct Case {
        std::string bytes;
        bool fails;
    };
    for (const Case& c : {
             Case{outcome + "\n\xff\n" + outcome + "\n", true},
             Case{"\xc3\n", true},
             Case{outcome + "\n{\n\xff\n", false},   // after the stop
             Case{outcome + "\n\xc3", false},         // torn inside a character
         }) {
        auto read = parse_commit_journal(c.bytes);
        EXPECT_EQ(!read, c.fails) << c.bytes;
        if (!read) {
            EXPECT_EQ(read.error(), "stream did not contain valid UTF-8");
        }
    }
}

TEST(CommitJournal, EndOffsetAfterATornTail) {
    const std::string first = journal_line(OutcomeRecord{0, OutcomeResult::Applied, {}});
    const std::string second = journal_line(OutcomeRecord{1, OutcomeResult::Conflict, "é"});
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t records;
        std::uint64_t end;
        bool line_feed;
    };
    // in_e cuts second inside a character, so the torn tail is also invalid UTF-8 and must still
    // only be dropped.
    const std::size_t in_e = second.find("é") + 1;  // between the two bytes of é
    for (const Case& c : {
             // end_offset counts bytes through the last record kept: blank lines after it are not
             // counted (first + "\n\n" ends at first.size()), and a final record missing only its
             // LF is kept, with end_offset one short of the whole and ends_with_line_feed false.
             Case{"whole", first + second, 2, first.size() + second.size(), true},
             Case{"torn tail", first + second.substr(0, 10), 1, first.size(), true},
             Case{"cut inside é", first + second.substr(0, in_e), 1, first.size(), true},
             Case{"record without its LF", first + second.substr(0, second.size() - 1), 2,
                  first.size() + second.size() - 1, false},
             Case{"blank lines after the last record", first + "\n\n", 1, first.size(), true},
         }) {
        SCOPED_TRACE(c.name);
        auto read = parse_commit_journal(c.bytes);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->records.size(), c.records);
        EXPECT_EQ(read->end_offset, c.end);
        EXPECT_EQ(read->ends_with_line_feed, c.line_feed);
        // None of these inputs has a terminal record.
        EXPECT_FALSE(journal_finished(*read));
    }
}

TEST(CommitJournal, AppendsDurablyAndReadsFromAFile) {
    testing::TempTree dir;
    const std::string path = dir / "journal";
    // O_EXCL makes a fresh file, so the read-back sees only the two appended records.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(append_journal_record(fd.get(), plan_of_every_operation()));
    ASSERT_TRUE(append_journal_record(fd.get(), TerminalRecord{}));
    auto read = read_commit_journal(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->records, (std::vector<JournalRecord>{plan_of_every_operation(), TerminalRecord{}}));

    UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Appending through a read-only descriptor fails with EBADF, and journal_write_error adds the
    // journal prefix to the errno text.
    auto refused = append_journal_record(read_only.get(), TerminalRecord{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(journal_write_error(refused.error()),
              "could not write the commit journal: Bad file descriptor (os error 9)");
    auto missing = read_commit_journal(dir / "none");
    ASSERT_FALSE(missing);
    // A missing file reports the bare errno text, with no journal prefix.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zenlow
