// decode_request: the request document in its object or array form, its op
// tag, and the field table of every operation.
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/json_reader.h"
#include "protocol/request.h"

namespace zenlow {
namespace {

// Shape texts for refusing an ArtifactPart; the count in the second text matches the three entries
// of kArtifactPartFields, so a field added to the table needs the count raised with it.
constexpr JsonRecordShape kArtifactPartShape{"struct ArtifactPart", "struct ArtifactPart with 3 elements"};
// Each entry binds a member pointer to the reader that decodes its value; size goes through
// read_json_u64 and the other two through read_json_text.
constexpr JsonField kArtifactPartFields[] = {
    json_field<&ArtifactPart::path, read_json_text>("path"),
    json_field<&ArtifactPart::size, read_json_u64>("size"),
    json_field<&ArtifactPart::sha256, read_json_text>("sha256"),
};

// Same pairing for ExpectedIdentity, whose second text states two elements to match the two
// entries below.
constexpr JsonRecordShape kExpectedIdentityShape{"struct ExpectedIdentity",
                                                 "struct ExpectedIdentity with 2 elements"};
constexpr JsonField kExpectedIdentityFields[] = {
    json_field<&ExpectedIdentity::device, read_json_text>("device"),
    json_field<&ExpectedIdentity::file, read_json_text>("file"),
};

// Decodes one part against its shape and field table; read_artifact_parts uses it as the
// per-element reader.
JsonResult<ArtifactPart> read_artifact_part(JsonReader& reader) {
    return read_json_record<ArtifactPart>(reader, kArtifactPartShape, kArtifactPartFields);
}

// Each list element is handed to read_artifact_part in turn; this is the reader for
// PublishArtifact's sources field.
JsonResult<std::vector<ArtifactPart>> read_artifact_parts(JsonReader& reader) {
    return reader.read_list(read_artifact_part);
}

// Reader for BindRoot's expected_identity field, a nested record rather than text.
JsonResult<ExpectedIdentity> read_expected_identity(JsonReader& reader) {
    return read_json_record<ExpectedIdentity>(reader, kExpectedIdentityShape, kExpectedIdentityFields);
}

// The shape texts and field table of each operation, fields in declaration
// order (the order of the array form).
template <typename Op>
struct OpSpec;

// Every index below kOpCount instantiates OpSpec for that alternative in decode_fields,
// longest_field_list and collect_field_names, and the primary template has no definition, so an
// alternative without a specialization stops the build.
template <>
struct OpSpec<HandshakeRequest> {
    // The element count in the second text is one, matching the single id entry; each spec below
    // keeps this agreement.
    static constexpr JsonRecordShape shape{"struct variant Request::Handshake",
                                           "struct variant Request::Handshake with 1 element"};
    static constexpr JsonField fields[] = {
        json_field<&HandshakeRequest::id, read_json_text>("id"),
    };
};
template <>
struct OpSpec<BindRootRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::BindRoot",
                                           "struct variant Request::BindRoot with 5 elements"};
    // Every op lists id first, so in the array form the element right after the op tag is always
    // the id.
    static constexpr JsonField fields[] = {
        json_field<&BindRootRequest::id, read_json_text>("id"),
        json_field<&BindRootRequest::root, read_json_text>("root"),
        json_field<&BindRootRequest::expected_identity, read_expected_identity>("expected_identity"),
        json_field<&BindRootRequest::protected_paths, read_json_text_list>("protected_paths"),
        json_field<&BindRootRequest::shell, read_json_raw>("shell"),
    };
};
template <>
struct OpSpec<ReleaseRootRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::ReleaseRoot",
                                           "struct variant Request::ReleaseRoot with 2 elements"};
    static constexpr JsonField fields[] = {
        json_field<&ReleaseRootRequest::id, read_json_text>("id"),
        json_field<&ReleaseRootRequest::root_handle, read_json_text>("root_handle"),
    };
};
template <>
struct OpSpec<CancelRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Cancel",
                                           "struct variant Request::Cancel with 2 elements"};
    static constexpr JsonField fields[] = {
        json_field<&CancelRequest::id, read_json_text>("id"),
        json_field<&CancelRequest::request_id, read_json_text>("request_id"),
    };
};
template <>
struct OpSpec<ReadRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Read",
                                           "struct variant Request::Read with 4 elements"};
    static constexpr JsonField fields[] = {
        json_field<&ReadRequest::id, read_json_text>("id"),
        json_field<&ReadRequest::root_handle, read_json_text>("root_handle"),
        json_field<&ReadRequest::path, read_json_text>("path"),
        json_field<&ReadRequest::max_bytes, read_json_usize>("max_bytes"),
    };
};
template <>
struct OpSpec<ReadWindowRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::ReadWindow",
                                           "struct variant Request::ReadWindow with 9 elements"};
    // Nine entries, all but the three texts read as sizes through read_json_usize.
    static constexpr JsonField fields[] = {
        json_field<&ReadWindowRequest::id, read_json_text>("id"),
        json_field<&ReadWindowRequest::root_handle, read_json_text>("root_handle"),
        json_field<&ReadWindowRequest::path, read_json_text>("path"),
        json_field<&ReadWindowRequest::offset, read_json_usize>("offset"),
        json_field<&ReadWindowRequest::line_offset, read_json_usize>("line_offset"),
        json_field<&ReadWindowRequest::limit, read_json_usize>("limit"),
        json_field<&ReadWindowRequest::max_output_bytes, read_json_usize>("max_output_bytes"),
        json_field<&ReadWindowRequest::max_line_scalars, read_json_usize>("max_line_scalars"),
        json_field<&ReadWindowRequest::max_image_bytes, read_json_usize>("max_image_bytes"),
    };
};
template <>
struct OpSpec<InspectArtifactRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::InspectArtifact",
                                           "struct variant Request::InspectArtifact with 4 elements"};
    static constexpr JsonField fields[] = {
        json_field<&InspectArtifactRequest::id, read_json_text>("id"),
        json_field<&InspectArtifactRequest::root_handle, read_json_text>("root_handle"),
        json_field<&InspectArtifactRequest::path, read_json_text>("path"),
        json_field<&InspectArtifactRequest::prefix_size, read_json_u64>("prefix_size"),
    };
};
template <>
struct OpSpec<WriteArtifactChunkRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::WriteArtifactChunk",
                                           "struct variant Request::WriteArtifactChunk with 4 elements"};
    static constexpr JsonField fields[] = {
        json_field<&WriteArtifactChunkRequest::id, read_json_text>("id"),
        json_field<&WriteArtifactChunkRequest::root_handle, read_json_text>("root_handle"),
        json_field<&WriteArtifactChunkRequest::path, read_json_text>("path"),
        json_field<&WriteArtifactChunkRequest::bytes, read_json_text>("bytes"),
    };
};
template <>
struct OpSpec<PublishArtifactRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::PublishArtifact",
                                           "struct variant Request::PublishArtifact with 6 elements"};
    // sources is a nested list, decoded element by element through read_artifact_parts.
    static constexpr JsonField fields[] = {
        json_field<&PublishArtifactRequest::id, read_json_text>("id"),
        json_field<&PublishArtifactRequest::root_handle, read_json_text>("root_handle"),
        json_field<&PublishArtifactRequest::sources, read_artifact_parts>("sources"),
        json_field<&PublishArtifactRequest::target, read_json_text>("target"),
        json_field<&PublishArtifactRequest::expected_size, read_json_u64>("expected_size"),
        json_field<&PublishArtifactRequest::expected_sha256, read_json_text>("expected_sha256"),
    };
};
template <>
struct OpSpec<ReadArtifactChunkRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::ReadArtifactChunk",
                                           "struct variant Request::ReadArtifactChunk with 6 elements"};
    static constexpr JsonField fields[] = {
        json_field<&ReadArtifactChunkRequest::id, read_json_text>("id"),
        json_field<&ReadArtifactChunkRequest::root_handle, read_json_text>("root_handle"),
        json_field<&ReadArtifactChunkRequest::path, read_json_text>("path"),
        json_field<&ReadArtifactChunkRequest::expected_revision, read_json_text>("expected_revision"),
        json_field<&ReadArtifactChunkRequest::offset, read_json_u64>("offset"),
        json_field<&ReadArtifactChunkRequest::count, read_json_usize>("count"),
    };
};
template <>
struct OpSpec<ListRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::List",
                                           "struct variant Request::List with 4 elements"};
    static constexpr JsonField fields[] = {
        json_field<&ListRequest::id, read_json_text>("id"),
        json_field<&ListRequest::root_handle, read_json_text>("root_handle"),
        json_field<&ListRequest::path, read_json_text>("path"),
        json_field<&ListRequest::max_entries, read_json_usize>("max_entries"),
    };
};
template <>
struct OpSpec<GlobRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Glob",
                                           "struct variant Request::Glob with 6 elements"};
    static constexpr JsonField fields[] = {
        json_field<&GlobRequest::id, read_json_text>("id"),
        json_field<&GlobRequest::root_handle, read_json_text>("root_handle"),
        json_field<&GlobRequest::path, read_json_text>("path"),
        json_field<&GlobRequest::pattern, read_json_text>("pattern"),
        json_field<&GlobRequest::include_ignored, read_json_bool>("include_ignored"),
        json_field<&GlobRequest::limit, read_json_usize>("limit"),
    };
};
template <>
struct OpSpec<GrepRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Grep",
                                           "struct variant Request::Grep with 10 elements"};
    // With ten entries Grep has the longest table of all the specs, so it sets kMostFields to ten.
    static constexpr JsonField fields[] = {
        json_field<&GrepRequest::id, read_json_text>("id"),
        json_field<&GrepRequest::root_handle, read_json_text>("root_handle"),
        json_field<&GrepRequest::path, read_json_text>("path"),
        json_field<&GrepRequest::pattern, read_json_text>("pattern"),
        json_field<&GrepRequest::literal, read_json_bool>("literal"),
        json_field<&GrepRequest::ignore_case, read_json_bool>("ignore_case"),
        json_field<&GrepRequest::include, read_json_text>("include"),
        json_field<&GrepRequest::exclude, read_json_text>("exclude"),
        json_field<&GrepRequest::context, read_json_usize>("context"),
        json_field<&GrepRequest::limit, read_json_usize>("limit"),
    };
};
template <>
struct OpSpec<WriteAtomicRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::WriteAtomic",
                                           "struct variant Request::WriteAtomic with 5 elements"};
    static constexpr JsonField fields[] = {
        json_field<&WriteAtomicRequest::id, read_json_text>("id"),
        json_field<&WriteAtomicRequest::root_handle, read_json_text>("root_handle"),
        json_field<&WriteAtomicRequest::path, read_json_text>("path"),
        json_field<&WriteAtomicRequest::bytes, read_json_text>("bytes"),
        json_field<&WriteAtomicRequest::expected_revision, read_json_text>("expected_revision"),
    };
};
template <>
struct OpSpec<RemoveRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Remove",
                                           "struct variant Request::Remove with 4 elements"};
    static constexpr JsonField fields[] = {
        json_field<&RemoveRequest::id, read_json_text>("id"),
        json_field<&RemoveRequest::root_handle, read_json_text>("root_handle"),
        json_field<&RemoveRequest::path, read_json_text>("path"),
        json_field<&RemoveRequest::kind, read_json_text>("kind"),
    };
};
template <>
struct OpSpec<RenameRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Rename",
                                           "struct variant Request::Rename with 4 elements"};
    static constexpr JsonField fields[] = {
        json_field<&RenameRequest::id, read_json_text>("id"),
        json_field<&RenameRequest::root_handle, read_json_text>("root_handle"),
        json_field<&RenameRequest::from, read_json_text>("from"),
        json_field<&RenameRequest::to, read_json_text>("to"),
    };
};
template <>
struct OpSpec<ExecRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Exec",
                                           "struct variant Request::Exec with 5 elements"};
    static constexpr JsonField fields[] = {
        json_field<&ExecRequest::id, read_json_text>("id"),
        json_field<&ExecRequest::root_handle, read_json_text>("root_handle"),
        json_field<&ExecRequest::command, read_json_text>("command"),
        json_field<&ExecRequest::timeout_ms, read_json_u64>("timeout_ms"),
        json_field<&ExecRequest::proxy_credential, read_json_text>("proxy_credential"),
    };
};
template <>
struct OpSpec<ProceedToFreezeRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::ProceedToFreeze",
                                           "struct variant Request::ProceedToFreeze with 2 elements"};
    static constexpr JsonField fields[] = {
        json_field<&ProceedToFreezeRequest::id, read_json_text>("id"),
        json_field<&ProceedToFreezeRequest::request_id, read_json_text>("request_id"),
    };
};
template <>
struct OpSpec<DiscardRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Discard",
                                           "struct variant Request::Discard with 2 elements"};
    static constexpr JsonField fields[] = {
        json_field<&DiscardRequest::id, read_json_text>("id"),
        json_field<&DiscardRequest::request_id, read_json_text>("request_id"),
    };
};
template <>
struct OpSpec<ApplyChangesetRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::ApplyChangeset",
                                           "struct variant Request::ApplyChangeset with 3 elements"};
    static constexpr JsonField fields[] = {
        json_field<&ApplyChangesetRequest::id, read_json_text>("id"),
        json_field<&ApplyChangesetRequest::root_handle, read_json_text>("root_handle"),
        json_field<&ApplyChangesetRequest::frozen_handle, read_json_text>("frozen_handle"),
    };
};
template <>
struct OpSpec<DropFrozenRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::DropFrozen",
                                           "struct variant Request::DropFrozen with 2 elements"};
    static constexpr JsonField fields[] = {
        json_field<&DropFrozenRequest::id, read_json_text>("id"),
        json_field<&DropFrozenRequest::frozen_handle, read_json_text>("frozen_handle"),
    };
};
template <>
struct OpSpec<CanaryRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Canary",
                                           "struct variant Request::Canary with 3 elements"};
    static constexpr JsonField fields[] = {
        json_field<&CanaryRequest::id, read_json_text>("id"),
        json_field<&CanaryRequest::root_handle, read_json_text>("root_handle"),
        json_field<&CanaryRequest::proxy_credential, read_json_text>("proxy_credential"),
    };
};
template <>
struct OpSpec<RecoverRequest> {
    static constexpr JsonRecordShape shape{"struct variant Request::Recover",
                                           "struct variant Request::Recover with 2 elements"};
    static constexpr JsonField fields[] = {
        json_field<&RecoverRequest::id, read_json_text>("id"),
        json_field<&RecoverRequest::scratch_parent, read_json_text>("scratch_parent"),
    };
};

// A member or element of the document, held as raw text until the op is known.
struct BufferedField {
    std::string name;  // empty for the array form
    // Only a view of text returned by skip_value, so that text must stay alive until decode_fields
    // has run; all of it happens within one decode_document call.
    std::string_view text;
};

// What the fields of any op can be decoded from once the document is read.
struct BufferedDocument {
    // Chooses whether decode_fields feeds each buffered field as a positional element or as a
    // named member.
    bool array_form = false;
    // Kept in document order; in the object form at most two entries per known name, in the array
    // form at most kMostFields entries.
    std::vector<BufferedField> fields;
    // Array form: elements after the longest field list, counted only.
    std::size_t extra_elements = 0;
};

// Converts the buffered members or elements into the fields of one op. The
// whole document has been read by then, so every refusal is placed where the
// document closed (`document` stands there).
template <typename Op>
JsonResult<Request> decode_fields(const BufferedDocument& buffered, const JsonReader& document) {
    // Value-initialized so fields the record never reaches keep their defaults; JsonRecordFields
    // writes into it through the pointer passed next.
    Op op{};
    JsonRecordFields fields(OpSpec<Op>::shape, OpSpec<Op>::fields, &op);
    // Every error, from a field or from finishing, has its position replaced by the document's end
    // position before it is returned.
    auto placed = [&](JsonResult<void> result) -> JsonResult<void> {
        // Computed only on failure: it counts lines over the whole payload.
        if (!result) result.error().position = document.position();
        return result;
    };
    // Each buffered text is parsed again with its own reader; the first field that fails ends
    // decoding and nothing after it is tried.
    for (const BufferedField& field : buffered.fields) {
        JsonReader value(field.text);
        auto read = placed(buffered.array_form ? fields.element(value) : fields.member(field.name, value));
        if (!read) return unexpected(std::move(read).error());
    }
    // Reports the elements counted past kMostFields without being kept; in the object form this
    // count is always zero.
    fields.count_skipped_elements(buffered.extra_elements);
    // Runs only once every buffered field has been accepted, and a refusal here is placed at the
    // document end as well.
    auto complete = placed(buffered.array_form ? fields.finish_elements() : fields.finish_members());
    if (!complete) return unexpected(std::move(complete).error());
    // in_place_type picks the variant alternative by type, so the Request holds exactly the op
    // whose spec was used.
    return Request(std::in_place_type<Op>, std::move(op));
}

using FieldDecoder = JsonResult<Request> (*)(const BufferedDocument&, const JsonReader&);

template <std::size_t... I>
constexpr std::array<FieldDecoder, kOpCount> make_field_decoders(std::index_sequence<I...>) {
    return {&decode_fields<std::variant_alternative_t<I, Request>>...};
}
constexpr auto kFieldDecoders = make_field_decoders(std::make_index_sequence<kOpCount>());

// Folds std::size over every spec's field array with std::max; the specs here give ten, from Grep.
template <std::size_t... I>
constexpr std::size_t longest_field_list(std::index_sequence<I...>) {
    return std::max({std::size(OpSpec<std::variant_alternative_t<I, Request>>::fields)...});
}
// The array form never needs more than this many elements after the tag, since no op has a field
// past that position.
constexpr std::size_t kMostFields = longest_field_list(std::make_index_sequence<kOpCount>());

// Concatenates every op's field names, then sorts and removes duplicates; id, which every op has,
// appears once. The sorted order is what lets decode_object_form binary-search it.
template <std::size_t... I>
std::vector<std::string_view> collect_field_names(std::index_sequence<I...>) {
    std::vector<std::string_view> all;
    auto add = [&all](std::span<const JsonField> fields) {
        for (const JsonField& field : fields) all.push_back(field.name);
    };
    (add(OpSpec<std::variant_alternative_t<I, Request>>::fields), ...);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

// Every field name of every op, sorted.
const std::vector<std::string_view>& all_field_names() {
    // Built on first call and shared afterwards; initialization of a function-local static happens
    // once even under concurrent first calls.
    static const std::vector<std::string_view> names = collect_field_names(std::make_index_sequence<kOpCount>());
    return names;
}

// The op tag: a string naming one of the 23 operations exactly.
JsonResult<std::size_t> decode_op_tag(JsonReader& reader) {
    // Peeking before reading lets a non-string tag fail as a type error naming a variant
    // identifier instead of failing inside read_string.
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    if (*kind != JsonKind::String) return unexpected(reader.invalid_type("variant identifier"));
    auto name = reader.read_string();
    if (!name) return unexpected(std::move(name).error());
    // Linear exact match over kOpCount names; the returned index selects the decoder in
    // kFieldDecoders.
    for (std::size_t index = 0; index < kOpCount; ++index) {
        if (kOpNames[index] == *name) return index;
    }
    // An unknown name is refused at the reader's current position, with a message built from the
    // name and the list of valid op names.
    return unexpected(reader.error_here(unknown_variant_message(*name, kOpNames)));
}

JsonResult<Request> decode_object_form(JsonReader& reader) {
    // Reading the object also fails here when it does not open an object, even though the caller
    // peeked first.
    if (auto opened = reader.begin_object(); !opened) return unexpected(std::move(opened).error());
    const std::vector<std::string_view>& known = all_field_names();
    // One counter per distinct known name, at the same index as in known, counting how many of its
    // members were buffered.
    std::vector<unsigned char> occurrences(known.size());
    std::optional<std::size_t> op;
    BufferedDocument buffered;
    for (;;) {
        auto name = reader.next_member();
        if (!name) return unexpected(std::move(name).error());
        if (!*name) break;
        // The op is decided as soon as it is met, so that an unknown op wins
        // over wrong fields before it.
        if (**name == "op") {
            // A second op member is refused even when its value matches the first.
            if (op) return unexpected(reader.error_here("duplicate field `op`"));
            auto index = decode_op_tag(reader);
            if (!index) return unexpected(std::move(index).error());
            op = *index;
            // The op member is never buffered, so no op's field table sees it.
            continue;
        }
        // skip_value steps over the value and returns its raw text; nothing is decoded until the
        // op is known.
        auto text = reader.skip_value();
        if (!text) return unexpected(std::move(text).error());
        // A name that no op has is skipped by every op, and a third
        // occurrence decides nothing the second has not: the op either
        // refuses the second as a duplicate or skips them all. Keeping only
        // the rest bounds the memory a frame full of members can take.
        const auto at = std::lower_bound(known.begin(), known.end(), std::string_view(**name));
        // Names absent from every spec are dropped without a trace.
        if (at == known.end() || *at != **name) continue;
        unsigned char& seen = occurrences[static_cast<std::size_t>(at - known.begin())];
        // Example: five path members keep the first two and drop the other three; the counter
        // never goes past two, so an unsigned char cannot overflow.
        if (seen == 2) continue;
        ++seen;
        buffered.fields.push_back(BufferedField{std::move(**name), *text});
    }
    // Checked only after the whole object has been read, so a malformed member later in the object
    // is reported before a missing op.
    if (!op) return unexpected(reader.error_here("missing field `op`"));
    // The error position for field refusals comes from this reader, which now stands at the closed
    // object.
    return kFieldDecoders[*op](buffered, reader);
}

JsonResult<Request> decode_array_form(JsonReader& reader) {
    if (auto opened = reader.begin_array(); !opened) return unexpected(std::move(opened).error());
    // The tag must be the first element; an empty array is refused as a missing op.
    auto has_tag = reader.next_element();
    if (!has_tag) return unexpected(std::move(has_tag).error());
    if (!*has_tag) return unexpected(reader.error_here("missing field `op`"));
    auto op = decode_op_tag(reader);
    if (!op) return unexpected(std::move(op).error());
    BufferedDocument buffered;
    buffered.array_form = true;
    for (;;) {
        auto more = reader.next_element();
        if (!more) return unexpected(std::move(more).error());
        if (!*more) break;
        auto text = reader.skip_value();
        if (!text) return unexpected(std::move(text).error());
        // Example: eleven elements after the tag keep the first ten texts and count one extra,
        // which decode_fields then reports through count_skipped_elements.
        if (buffered.fields.size() < kMostFields) {
            buffered.fields.push_back(BufferedField{std::string(), *text});
        } else {
            ++buffered.extra_elements;
        }
    }
    return kFieldDecoders[*op](buffered, reader);
}

JsonResult<Request> decode_document(std::string_view payload) {
    JsonReader reader(payload);
    auto kind = reader.peek();
    if (!kind) return unexpected(std::move(kind).error());
    // Only an object or an array can hold a request; any other first value is a type error.
    JsonResult<Request> request = *kind == JsonKind::Object  ? decode_object_form(reader)
                                  : *kind == JsonKind::Array ? decode_array_form(reader)
                                                             : unexpected(reader.invalid_type("internally tagged enum Request"));
    // A decoding error is returned before trailing content is checked, so it takes precedence.
    if (!request) return request;
    // Checks what follows the request in the payload; a refusal here replaces an otherwise
    // successful decode.
    if (auto end = reader.finish(); !end) return unexpected(std::move(end).error());
    return request;
}

}  // namespace

// Public entry point: any JsonResult error is flattened to its text behind a fixed prefix, so
// callers receive only a string.
Expected<Request, std::string> decode_request(std::string_view payload) {
    auto request = decode_document(payload);
    if (!request) return unexpected("invalid helper request: " + request.error().text());
    return std::move(request).value();
}

}  // namespace zenlow
