#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commit/operation.h"
#include "common/response_error.h"
#include "common/unique_fd.h"

namespace zenlow {

// A commit's journal, committed/<exec id>/journal: one compact JSON object per
// line, each followed by a line feed. The commit writes the Plan before it
// touches the workspace, then one Outcome per operation, then a Terminal;
// recovery completes journals that stop before the Terminal.

// The record as its line, line feed included. Keys in a fixed order, the tag
// first; absent texts left out, never null.
std::string journal_line(const JournalRecord& record);

// Writes the record's line at the descriptor's position and fdatasyncs it.
// Failure: the error's io_error_text (or "failed to write whole buffer").
MessageResult<void> append_journal_record(int fd, const JournalRecord& record);

// "could not write the commit journal: {}".
std::string journal_write_error(std::string_view error_text);

struct JournalContents {
    std::vector<JournalRecord> records;
    // Just past the last record read, its line feed included, so that a torn
    // tail can be cut off before more records are appended.
    std::uint64_t end_offset = 0;
    // Whether the last record read ended with a line feed (true when there is
    // no record); when not, an appender must add one first.
    bool ends_with_line_feed = true;
};

// The records of a journal's bytes, up to the first line that does not parse
// (a torn tail or damage ends the records, it is no failure). Blank lines are
// passed over, CR LF reads as LF. Fails only with "stream did not contain
// valid UTF-8" for a complete line that is not UTF-8; an unterminated last
// line that is not UTF-8 is torn.
MessageResult<JournalContents> parse_commit_journal(std::string_view bytes);

// parse_commit_journal of everything read from `fd`; a read failure is its
// io_error_text.
MessageResult<JournalContents> read_journal_from(int fd);

// Opens `path` for reading (following links) and reads it.
MessageResult<JournalContents> read_commit_journal(const std::string& path);

// Opens the journal beneath its commit directory with `access` (O_RDONLY,
// O_WRONLY | O_APPEND, ...), never through a link and never blocking on a
// FIFO; what opens and is not a regular file is closed again. Invalid on
// failure, with no reason: a journal that cannot be opened is left as it is.
UniqueFd open_journal_beneath(int commit_dir, int access);

// Whether any record is a Terminal: the journal is finished.
bool journal_finished(const JournalContents& contents);

}  // namespace zenlow
