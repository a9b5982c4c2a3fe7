// The journal reader: lenient about forms (tags anywhere, array forms, enum
// values as {"name":null} or {"name":{}}), strict about values, and ending
// the records at the first line that does not parse.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "commit/journal.h"
#include "common/json_reader.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "snapshot/manifest_json.h"

namespace zenlow {
namespace {

// read_kind casts a position in this table straight to EntryKind, so the order must follow the
// enumerators.
constexpr std::array<std::string_view, 4> kKindNames = {"regular", "directory", "symlink", "unsupported"};
// Cast by position to OutcomeResult in read_result, so the order must follow the enumerators.
constexpr std::array<std::string_view, 5> kResultNames = {"applied", "conflict", "unapplied", "error", "parked"};
// The position chooses the JournalRecord alternative in read_tagged, so the order must follow the
// variant's alternatives.
constexpr std::array<std::string_view, 3> kRecordNames = {"plan", "outcome", "terminal"};

// Linear search of the names. An unknown name fails at the reader's current position, with a
// message built from the name and the accepted names.
JsonResult<std::size_t> index_of(const JsonReader& reader, std::string_view name,
                                 std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return unexpected(reader.error_here(unknown_variant_message(name, names)));
}

// "name", or an object whose one member is the name with null or {} as its value.
JsonResult<std::size_t> read_named(JsonReader& reader, std::span<const std::string_view> names) {
    // "symlink", {"symlink":null} and {"symlink":{}} all give the same index. {} fails with
    // "expected a variant name", {"symlink":{"x":1}} with "a unit variant takes no fields",
    // {"symlink":null,"x":null} with "a variant holds one member", and a number is an invalid
    // type.
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind == JsonKind::String) {
        auto name = reader.read_string();
        if (!name) return unexpected(std::move(name).error());
        return index_of(reader, *name, names);
    }
    if (*kind != JsonKind::Object) return unexpected(reader.invalid_type("a variant"));
    if (auto opened = reader.begin_object(); !opened) return unexpected(std::move(opened).error());
    auto name = reader.next_member();
    if (!name) return unexpected(std::move(name).error());
    if (!*name) return unexpected(reader.error_here("expected a variant name"));
    auto index = index_of(reader, **name, names);
    // An unknown name is returned as is, before its value is read.
    if (!index) return index;
    auto value = reader.peek();
    if (!value) return unexpected(std::move(value).error());
    if (*value == JsonKind::Null) {
        if (auto null = reader.read_null_if_present(); !null) return unexpected(std::move(null).error());
    } else if (*value == JsonKind::Object) {
        if (auto opened = reader.begin_object(); !opened) return unexpected(std::move(opened).error());
        auto member = reader.next_member();
        if (!member) return unexpected(std::move(member).error());
        // An empty inner object yields no member, which closes it; any member is refused.
        if (*member) return unexpected(reader.error_here("a unit variant takes no fields"));
    } else {
        return unexpected(reader.invalid_type("unit variant"));
    }
    // After the one member, the outer object must end.
    auto end = reader.next_member();
    if (!end) return unexpected(std::move(end).error());
    if (*end) return unexpected(reader.error_here("a variant holds one member"));
    return index;
}

JsonResult<EntryKind> read_kind(JsonReader& reader) {
    auto index = read_named(reader, kKindNames);
    if (!index) return unexpected(std::move(index).error());
    return static_cast<EntryKind>(*index);
}

JsonResult<OutcomeResult> read_result(JsonReader& reader) {
    auto index = read_named(reader, kResultNames);
    if (!index) return unexpected(std::move(index).error());
    return static_cast<OutcomeResult>(*index);
}

// Revision reads through this keyed table. Its kind uses read_kind, so it accepts every form that
// read_named accepts.
constexpr JsonRecordShape kRevisionShape{"struct Revision", "struct Revision with 5 elements", true};
constexpr JsonField kRevisionFields[] = {
    json_field<&Revision::kind, read_kind>("kind"),
    json_field<&Revision::content, deserialize_json_string>("content"),
    json_field<&Revision::mode, deserialize_json_u32>("mode"),
    json_field<&Revision::metadata, deserialize_json_string>("metadata"),
    json_field<&Revision::target, deserialize_json_string>("target"),
};

JsonResult<Revision> read_journal_revision(JsonReader& reader) {
    return read_json_record<Revision>(reader, kRevisionShape, kRevisionFields);
}

// Left undefined on purpose: every alternative read through read_alternative needs a
// specialization below, or instantiating it fails to compile.
template <typename T>
struct Fields;

// The path and expected-revision fields shared by the six operations that carry an expected
// revision.
#define ZENLOW_PATH_EXPECTED(Op)                                  \
    json_field<&Op::path, deserialize_json_string>("path"),       \
        json_field<&Op::expected, read_journal_revision>("expected")

template <>
struct Fields<DeleteFile> {
    static constexpr JsonRecordShape shape{"delete_file", "delete_file with 2 elements"};
    static constexpr JsonField fields[] = {ZENLOW_PATH_EXPECTED(DeleteFile)};
};
template <>
struct Fields<DeleteSymlink> {
    static constexpr JsonRecordShape shape{"delete_symlink", "delete_symlink with 2 elements"};
    static constexpr JsonField fields[] = {ZENLOW_PATH_EXPECTED(DeleteSymlink)};
};
template <>
struct Fields<DeleteDirectory> {
    static constexpr JsonRecordShape shape{"delete_directory", "delete_directory with 2 elements"};
    static constexpr JsonField fields[] = {ZENLOW_PATH_EXPECTED(DeleteDirectory)};
};
template <>
struct Fields<ModifyFile> {
    static constexpr JsonRecordShape shape{"modify_file", "modify_file with 3 elements"};
    static constexpr JsonField fields[] = {ZENLOW_PATH_EXPECTED(ModifyFile),
                                           json_field<&ModifyFile::revision, read_journal_revision>("revision")};
};
template <>
struct Fields<Chmod> {
    static constexpr JsonRecordShape shape{"chmod", "chmod with 3 elements"};
    static constexpr JsonField fields[] = {ZENLOW_PATH_EXPECTED(Chmod),
                                           json_field<&Chmod::mode, deserialize_json_u32>("mode")};
};
template <>
struct Fields<ReplaceSymlink> {
    static constexpr JsonRecordShape shape{"replace_symlink", "replace_symlink with 3 elements"};
    static constexpr JsonField fields[] = {ZENLOW_PATH_EXPECTED(ReplaceSymlink),
                                           json_field<&ReplaceSymlink::target, deserialize_json_string>("target")};
};

#undef ZENLOW_PATH_EXPECTED

// The additions and the finalization carry no expected revision, only the path and what to create
// or set.
template <>
struct Fields<AddFile> {
    static constexpr JsonRecordShape shape{"add_file", "add_file with 2 elements"};
    static constexpr JsonField fields[] = {json_field<&AddFile::path, deserialize_json_string>("path"),
                                           json_field<&AddFile::revision, read_journal_revision>("revision")};
};
template <>
struct Fields<AddDirectory> {
    static constexpr JsonRecordShape shape{"add_directory", "add_directory with 2 elements"};
    static constexpr JsonField fields[] = {json_field<&AddDirectory::path, deserialize_json_string>("path"),
                                           json_field<&AddDirectory::mode, deserialize_json_u32>("mode")};
};
template <>
struct Fields<AddSymlink> {
    static constexpr JsonRecordShape shape{"add_symlink", "add_symlink with 2 elements"};
    static constexpr JsonField fields[] = {json_field<&AddSymlink::path, deserialize_json_string>("path"),
                                           json_field<&AddSymlink::target, deserialize_json_string>("target")};
};
template <>
struct Fields<FinalizeDirectoryMode> {
    static constexpr JsonRecordShape shape{"finalize_directory_mode", "finalize_directory_mode with 2 elements"};
    static constexpr JsonField fields[] = {
        json_field<&FinalizeDirectoryMode::path, deserialize_json_string>("path"),
        json_field<&FinalizeDirectoryMode::mode, deserialize_json_u32>("mode")};
};

// Declared ahead because Fields<PlanRecord> reads a list of operations, while read_operation is
// defined only after read_tagged.
JsonResult<Operation> read_operation(JsonReader& reader);

template <>
struct Fields<PlanRecord> {
    static constexpr JsonRecordShape shape{"plan", "plan with 3 elements"};
    // Wraps read_list so the plan's operation list fits json_field as one field reader.
    static JsonResult<std::vector<Operation>> read_operations(JsonReader& reader) {
        return reader.read_list(read_operation);
    }
    static constexpr JsonField fields[] = {
        json_field<&PlanRecord::exec_id, deserialize_json_string>("exec_id"),
        json_field<&PlanRecord::workspace_root, deserialize_json_string>("workspace_root"),
        json_field<&PlanRecord::operations, read_operations>("operations")};
};
template <>
struct Fields<OutcomeRecord> {
    static constexpr JsonRecordShape shape{"outcome", "outcome with 2 elements", true};
    static constexpr JsonField fields[] = {json_field<&OutcomeRecord::index, read_json_u64>("index"),
                                           json_field<&OutcomeRecord::result, read_result>("result"),
                                           json_field<&OutcomeRecord::reason, deserialize_json_string>("reason")};
};
template <>
struct Fields<TerminalRecord> {
    // Four counts and two flags, read in this order from the array form.
    static constexpr JsonRecordShape shape{"terminal", "terminal with 6 elements"};
    static constexpr JsonField fields[] = {json_field<&TerminalRecord::applied, read_json_u64>("applied"),
                                           json_field<&TerminalRecord::conflicts, read_json_u64>("conflicts"),
                                           json_field<&TerminalRecord::unapplied, read_json_u64>("unapplied"),
                                           json_field<&TerminalRecord::parked, read_json_u64>("parked"),
                                           json_field<&TerminalRecord::partial, deserialize_json_bool>("partial"),
                                           json_field<&TerminalRecord::recovered, deserialize_json_bool>("recovered")};
};

// A member of a tagged object other than its tag, kept raw until the tag is known.
struct Member {
    // The member's name is owned; its text is a view into the line being parsed, so it is valid
    // only while that line is.
    std::string name;
    std::string_view text;
};

// The fields of alternative I, from the buffered members of the object form
// or from the elements that follow the tag in the array form.
template <typename Variant, std::size_t I>
JsonResult<Variant> read_alternative(JsonReader& reader, const std::vector<Member>* members) {
    using T = std::variant_alternative_t<I, Variant>;
    // Starts value-initialized; `fields` writes into it through the pointer as each field is read.
    T value{};
    JsonRecordFields fields(Fields<T>::shape, Fields<T>::fields, &value);
    // Object form: each buffered member is parsed again with a reader of its own over its raw
    // text, in the order the members appeared.
    if (members) {
        for (const Member& member : *members) {
            JsonReader text(member.text);
            if (auto read = fields.member(member.name, text); !read) return unexpected(std::move(read).error());
        }
        if (auto done = fields.finish_members(); !done) return unexpected(std::move(done).error());
    } else {
        // Array form: the elements after the tag are read in place, from the same reader, until
        // the array closes.
        for (;;) {
            auto more = reader.next_element();
            if (!more) return unexpected(std::move(more).error());
            if (!*more) break;
            if (auto read = fields.element(reader); !read) return unexpected(std::move(read).error());
        }
        if (auto done = fields.finish_elements(); !done) return unexpected(std::move(done).error());
    }
    return Variant(std::in_place_index<I>, std::move(value));
}

template <typename Variant>
using AlternativeReader = JsonResult<Variant> (*)(JsonReader&, const std::vector<Member>*);

// Builds one reader per alternative at compile time, indexed like the variant.
template <typename Variant, std::size_t... I>
constexpr std::array<AlternativeReader<Variant>, sizeof...(I)> alternative_readers(std::index_sequence<I...>) {
    return {&read_alternative<Variant, I>...};
}

// A tagged value: an object whose `tag_key` member may stand anywhere, once,
// or an array whose first element is the tag.
template <typename Variant>
JsonResult<Variant> read_tagged(JsonReader& reader, std::string_view tag_key,
                                JsonResult<std::size_t> (*read_tag)(JsonReader&)) {
    // The tag's index picks a reader directly with no bounds check, so read_tag must never return
    // an index past the variant's alternatives. read_record_tag holds to this through
    // kRecordNames, and read_operation_tag through kOperationKindCount.
    static constexpr auto readers =
        alternative_readers<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>());
    // Array form: the first element must be the tag, as in ["add_file", path, revision]. Object
    // form: the tag may come after other members, as in {"path":"a","op":"add_file",...}.
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind == JsonKind::Array) {
        if (auto opened = reader.begin_array(); !opened) return unexpected(std::move(opened).error());
        auto first = reader.next_element();
        if (!first) return unexpected(std::move(first).error());
        if (!*first) return unexpected(reader.error_here("the tag is missing"));
        auto tag = read_tag(reader);
        if (!tag) return unexpected(std::move(tag).error());
        return readers[*tag](reader, nullptr);
    }
    if (*kind != JsonKind::Object) return unexpected(reader.invalid_type("a record"));
    if (auto opened = reader.begin_object(); !opened) return unexpected(std::move(opened).error());
    std::optional<std::size_t> tag;
    std::vector<Member> members;
    for (;;) {
        auto name = reader.next_member();
        if (!name) return unexpected(std::move(name).error());
        if (!*name) break;
        if (**name == tag_key) {
            if (tag) return unexpected(reader.error_here("duplicate tag"));
            auto read = read_tag(reader);
            if (!read) return unexpected(std::move(read).error());
            tag = *read;
            continue;
        }
        // Members read before the tag cannot be typed yet, so their raw text is skipped and kept,
        // then replayed once the alternative is known.
        auto text = reader.skip_value();
        if (!text) return unexpected(std::move(text).error());
        members.push_back(Member{std::move(**name), *text});
    }
    // An object without the tag fails even when all its other members are valid.
    if (!tag) return unexpected(reader.error_here("the tag is missing"));
    return readers[*tag](reader, &members);
}

// A record tag must be a string; unlike an operation tag, it has no integer form.
JsonResult<std::size_t> read_record_tag(JsonReader& reader) {
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind != JsonKind::String) return unexpected(reader.invalid_type("a record name"));
    auto name = reader.read_string();
    if (!name) return unexpected(std::move(name).error());
    return index_of(reader, *name, kRecordNames);
}

// A name, or the variant's index as an integer.
JsonResult<std::size_t> read_operation_tag(JsonReader& reader) {
    // An integer tag is accepted from 0 up to kOperationKindCount - 1 and taken as the
    // alternative's index. A string tag is matched against operation_name for each index.
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind == JsonKind::Number) return reader.read_unsigned(kOperationKindCount - 1, "an operation index");
    if (*kind != JsonKind::String) return unexpected(reader.invalid_type("an operation name"));
    auto name = reader.read_string();
    if (!name) return unexpected(std::move(name).error());
    for (std::size_t i = 0; i < kOperationKindCount; ++i)
        if (operation_name(i) == *name) return i;
    return unexpected(reader.error_here("unknown operation"));
}

JsonResult<Operation> read_operation(JsonReader& reader) {
    return read_tagged<Operation>(reader, "op", read_operation_tag);
}

// The error text is dropped: any parse failure, or text left over after the value (reader.finish),
// just means this line holds no record.
std::optional<JournalRecord> parse_journal_line(std::string_view text) {
    JsonReader reader(text);
    auto record = read_tagged<JournalRecord>(reader, "record", read_record_tag);
    if (!record || !reader.finish()) return std::nullopt;
    return std::move(*record);
}

}  // namespace

// Reads one line at a time from `pos`. Given "R1\nR2" with R2 cut short, R1 is kept with
// end_offset just past its line feed, and R2 ends the loop, so end_offset stays there. A complete
// but unterminated last record is kept, with ends_with_line_feed false.
MessageResult<JournalContents> parse_commit_journal(std::string_view bytes) {
    JournalContents contents;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t line_feed = bytes.find('\n', pos);
        const bool terminated = line_feed != std::string_view::npos;
        const std::size_t end = terminated ? line_feed + 1 : bytes.size();
        std::string_view line = bytes.substr(pos, end - pos);
        // UTF-8 is checked on the raw line, line feed included, before any trimming.
        if (!is_valid_utf8(line)) {
            // A last line cut inside a character is a torn write, not damage.
            if (!terminated) break;
            return unexpected(std::string("stream did not contain valid UTF-8"));
        }
        if (terminated) line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank or white-space-only lines advance `pos` but not end_offset, so trailing blank
        // lines fall beyond end_offset.
        line = trim_white_space(line);
        if (!line.empty()) {
            auto record = parse_journal_line(line);
            // The first line that does not parse ends the records, even when later lines would
            // parse.
            if (!record) break;
            contents.records.push_back(std::move(*record));
            contents.end_offset = end;
            contents.ends_with_line_feed = terminated;
        }
        pos = end;
    }
    return contents;
}

// Reads in 8192-byte blocks until end of file, starting at the descriptor's current offset. EINTR
// retries the read, and any other error fails with its text. The whole journal is held in memory
// before parsing.
MessageResult<JournalContents> read_journal_from(int fd) {
    std::string bytes;
    char block[8192];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error_text());
        }
        if (got == 0) break;
        bytes.append(block, static_cast<std::size_t>(got));
    }
    return parse_commit_journal(bytes);
}

MessageResult<JournalContents> read_commit_journal(const std::string& path) {
    // No O_NOFOLLOW, no O_NONBLOCK and no regular-file check are applied here, unlike
    // open_journal_beneath.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(last_error_text());
    return read_journal_from(fd.get());
}

// A Terminal anywhere in the records counts, even when more records follow it.
bool journal_finished(const JournalContents& contents) {
    for (const JournalRecord& record : contents.records)
        if (std::holds_alternative<TerminalRecord>(record)) return true;
    return false;
}

}  // namespace zenlow
