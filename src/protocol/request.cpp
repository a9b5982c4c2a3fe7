/*
 * Answers per-operation questions about a decoded Request through std::visit, so none of them
 * needs a switch over the 23 alternatives.
 */
#include "protocol/request.h"

#include <type_traits>

namespace zenlow {

// Relies on kOpNames listing the names in the variant's alternative order.
std::string_view request_op_name(const Request& request) { return kOpNames[request.index()]; }

RequestWorker request_worker(const Request& request) {
    return std::visit(
        [](const auto& op) {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, ExecRequest> || std::is_same_v<Op, ApplyChangesetRequest> ||
                          std::is_same_v<Op, CanaryRequest> || std::is_same_v<Op, RecoverRequest>) {
                return RequestWorker::Shell;
            } else if constexpr (std::is_same_v<Op, HandshakeRequest> || std::is_same_v<Op, BindRootRequest> ||
                                 std::is_same_v<Op, ReleaseRootRequest> || std::is_same_v<Op, CancelRequest> ||
                                 std::is_same_v<Op, ProceedToFreezeRequest> ||
                                 std::is_same_v<Op, DiscardRequest> || std::is_same_v<Op, DropFrozenRequest>) {
                return RequestWorker::Inline;
            } else {
                // Any operation not named above, including any alternative added to the variant,
                // defaults to a file job.
                return RequestWorker::File;
            }
        },
        request);
}

const std::string& request_id(const Request& request) {
    // Compiles only while every alternative has an id member.
    return std::visit([](const auto& op) -> const std::string& { return op.id; }, request);
}

const std::string* request_root_handle(const Request& request) {
    return std::visit(
        [](const auto& op) -> const std::string* {
            // The requires-expression picks, at compile time, the alternatives that have a
            // root_handle member; the rest give nullptr.
            if constexpr (requires { op.root_handle; }) {
                return &op.root_handle;
            } else {
                return nullptr;
            }
        },
        request);
}

}  // namespace zenlow
