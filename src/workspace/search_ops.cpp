/*
 * Turns the results of list, glob and grep into JSON result objects built with the result-builder
 * helpers. Each run function calls its workspace operation with the cancel flag and passes any
 * error message up unchanged. Strings are moved out of the returned structs into fields, so those
 * structs are not used again afterwards. Context lines of grep matches are converted to the
 * builders' ContextLine type before they are written.
 */
#include "workspace/search_ops.h"

#include "protocol/result_builders.h"
#include "workspace/glob_op.h"
#include "workspace/grep_op.h"
#include "workspace/list_op.h"

namespace zenlow {
namespace {

// The text of each context line is moved, not copied, so lines holds emptied strings afterwards.
void put_context(nlohmann::json& object, std::string_view key, std::vector<GrepContextLine>& lines) {
    std::vector<ContextLine> converted;
    converted.reserve(lines.size());
    for (GrepContextLine& line : lines) converted.push_back({line.line, std::move(line.text)});
    put_context_lines_field(object, key, converted);
}

}  // namespace

MessageResult<nlohmann::json> run_list(int root, const ListRequest& request, const CancelFlag& cancel) {
    auto entries = list_directory(root, request, cancel);
    if (!entries) return unexpected(std::move(entries.error()));
    nlohmann::json listed = nlohmann::json::array();
    for (ListEntry& entry : *entries) {
        nlohmann::json object = make_result_object();
        put_string_field(object, "name", std::move(entry.name));
        put_string_field(object, "kind", entry.is_directory ? "directory" : "file");
        // The size field is written only when the entry carries a size; kind, name and mtime_ms
        // are always written.
        if (entry.size) put_optional_u64_field(object, "size", entry.size);
        put_u64_field(object, "mtime_ms", entry.mtime_ms);
        listed.push_back(std::move(object));
    }
    nlohmann::json result = make_result_object();
    result["entries"] = std::move(listed);
    return result;
}

MessageResult<nlohmann::json> run_glob(int root, const GlobRequest& request, const CancelFlag& cancel) {
    auto found = glob_workspace(root, request, cancel);
    if (!found) return unexpected(std::move(found.error()));
    nlohmann::json result = make_result_object();
    put_string_list_field(result, "paths", std::move(found->paths));
    put_bool_field(result, "truncated", found->truncated);
    return result;
}

MessageResult<nlohmann::json> run_grep(int root, const GrepRequest& request, const CancelFlag& cancel) {
    auto found = grep_workspace(root, request, cancel);
    if (!found) return unexpected(std::move(found.error()));
    nlohmann::json matches = nlohmann::json::array();
    for (GrepMatch& match : found->matches) {
        nlohmann::json object = make_result_object();
        put_string_field(object, "path", std::move(match.path));
        put_size_field(object, "line", match.line);
        put_size_field(object, "column", match.column);
        put_string_field(object, "text", std::move(match.text));
        // The start column is written only when the match carries one; text_truncated is always
        // written.
        if (match.text_start_column) put_position_field(object, "text_start_column", *match.text_start_column);
        put_bool_field(object, "text_truncated", match.text_truncated);
        put_context(object, "before", match.before);
        put_context(object, "after", match.after);
        matches.push_back(std::move(object));
    }
    nlohmann::json result = make_result_object();
    result["matches"] = std::move(matches);
    // truncated comes from the grep result itself, alongside the matches collected so far.
    put_bool_field(result, "truncated", found->truncated);
    return result;
}

}  // namespace zenlow
