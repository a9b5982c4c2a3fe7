// The journal writer: one record per line, keys in a fixed order.
#include <unistd.h>

#include <cerrno>

#include "commit/journal.h"
#include "common/system_error.h"
#include "snapshot/record_fields.h"

namespace zenlow {
namespace {

// Visitor that writes an operation's fields after "op", always "path" first. Kinds that change or
// remove an existing entry also write "expected", then their own field; the add kinds and
// FinalizeDirectoryMode pass no expected revision, so that key is absent.
struct OperationWriter {
    OpenJsonObject& object;

    void operator()(const DeleteFile& op) const { common(op.path, &op.expected); }
    void operator()(const DeleteSymlink& op) const { common(op.path, &op.expected); }
    void operator()(const DeleteDirectory& op) const { common(op.path, &op.expected); }
    void operator()(const ModifyFile& op) const {
        common(op.path, &op.expected);
        write_revision_field(object, "revision", op.revision);
    }
    void operator()(const Chmod& op) const {
        common(op.path, &op.expected);
        write_u64_field(object, "mode", op.mode);
    }
    void operator()(const ReplaceSymlink& op) const {
        common(op.path, &op.expected);
        write_string_field(object, "target", op.target);
    }
    void operator()(const AddFile& op) const {
        // An added entry has no prior revision, so null omits "expected".
        common(op.path, nullptr);
        write_revision_field(object, "revision", op.revision);
    }
    void operator()(const AddDirectory& op) const {
        common(op.path, nullptr);
        write_u64_field(object, "mode", op.mode);
    }
    void operator()(const AddSymlink& op) const {
        common(op.path, nullptr);
        write_string_field(object, "target", op.target);
    }
    void operator()(const FinalizeDirectoryMode& op) const {
        common(op.path, nullptr);
        write_u64_field(object, "mode", op.mode);
    }

    // Writes "path" and then, only when one is given, "expected", keeping the key order fixed for
    // every kind.
    void common(const std::string& path, const Revision* expected) const {
        write_string_field(object, "path", path);
        if (expected) write_revision_field(object, "expected", *expected);
    }
};

// Writes one operation as a nested object into `out`. "op" comes first and is named by the variant
// index, so it relies on operation_name following the order of the Operation alternatives.
void write_operation(std::string& out, const Operation& operation) {
    out.push_back('{');
    OpenJsonObject object(out);
    write_string_field(object, "op", operation_name(operation.index()));
    std::visit(OperationWriter{object}, operation);
    out.push_back('}');
}

// Visitor that writes the fields of one journal record; each kind begins with a "record" key
// naming the kind.
struct RecordWriter {
    OpenJsonObject& object;

    void operator()(const PlanRecord& plan) const {
        write_string_field(object, "record", "plan");
        write_string_field(object, "exec_id", plan.exec_id);
        write_string_field(object, "workspace_root", plan.workspace_root);
        // The array is written straight into the underlying string after the key. A comma goes
        // before every element but the first, so three operations give [a,b,c] and an empty plan
        // gives [].
        begin_json_field(object, "operations");
        std::string& out = *object.out;
        out.push_back('[');
        for (std::size_t i = 0; i < plan.operations.size(); ++i) {
            if (i != 0) out.push_back(',');
            write_operation(out, plan.operations[i]);
        }
        out.push_back(']');
    }
    void operator()(const OutcomeRecord& outcome) const {
        write_string_field(object, "record", "outcome");
        write_u64_field(object, "index", outcome.index);
        write_string_field(object, "result", outcome_result_name(outcome.result));
        // "reason" is written only when present, which by the record's rule is never with
        // "applied".
        if (outcome.reason) write_optional_string_field(object, "reason", outcome.reason);
    }
    void operator()(const TerminalRecord& terminal) const {
        write_string_field(object, "record", "terminal");
        write_u64_field(object, "applied", terminal.applied);
        write_u64_field(object, "conflicts", terminal.conflicts);
        write_u64_field(object, "unapplied", terminal.unapplied);
        write_u64_field(object, "parked", terminal.parked);
        write_bool_field(object, "partial", terminal.partial);
        write_bool_field(object, "recovered", terminal.recovered);
    }
};

}  // namespace

// Builds the whole record as one line: an opening brace, the fields, then "}\n". The reserve only
// sets the starting capacity; longer records still grow the string.
std::string journal_line(const JournalRecord& record) {
    std::string out;
    out.reserve(128);
    out.push_back('{');
    OpenJsonObject object(out);
    std::visit(RecordWriter{object}, record);
    out.append("}\n");
    return out;
}

// Writes the line in a loop until every byte is out: a write interrupted by a signal is retried,
// and a partial write moves past what was written, so a 300-byte line written as 200 then 100
// takes two calls. A write that reports zero bytes is an error, so the loop cannot spin. fdatasync
// is retried on EINTR, so the record has reached storage before success is returned.
MessageResult<void> append_journal_record(int fd, const JournalRecord& record) {
    const std::string line = journal_line(record);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error_text());
        }
        if (written == 0) return unexpected(std::string("failed to write whole buffer"));
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return unexpected(last_error_text());
    }
    return {};
}

// Prefixes the system error text with a fixed journal context.
std::string journal_write_error(std::string_view error_text) {
    return "could not write the commit journal: " + std::string(error_text);
}

}  // namespace zenlow
