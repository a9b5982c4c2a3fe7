// The commit journal reader; whatever records it reads write back to lines
// that read to the same records, and the part it vouches for (up to the end
// offset) reads to the same records on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commit/journal.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto read = zenlow::parse_commit_journal(bytes);
    if (!read) return 0;
    FUZZ_CHECK(read->end_offset <= size);
    std::string written;
    for (const zenlow::JournalRecord& record : read->records) written += zenlow::journal_line(record);
    auto reread = zenlow::parse_commit_journal(written);
    FUZZ_CHECK(reread);
    FUZZ_CHECK(reread->records == read->records);
    FUZZ_CHECK(reread->end_offset == written.size());
    auto prefix = zenlow::parse_commit_journal(bytes.substr(0, read->end_offset));
    FUZZ_CHECK(prefix);
    FUZZ_CHECK(prefix->records == read->records);
    return 0;
}
