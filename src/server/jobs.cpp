/*
 * Runs file and shell operations on detached threads and answers them through the response
 * channel. start_detached moves the job into a heap record owned by the new thread, and the body
 * builds one Response. An exception becomes an INTERNAL answer through answer_or_internal. Before
 * sending, each job removes its cancel flag from the registry, and file jobs also give back their
 * in-flight slot. A thread that cannot be created ends the process through fatal_stop.
 */
#include "server/jobs.h"

#include <exception>
#include <system_error>
#include <thread>

#include "common/fatal_stop.h"
#include "common/stderr_report.h"
#include "common/system_error.h"
#include "protocol/event_sink.h"
#include "shell/ops/shell_operation.h"
#include "workspace/file_ops.h"

namespace zenlow {
namespace {

std::string current_exception_text() {
    try {
        // Rethrows the exception being handled so it can be sorted by type; callers must be inside
        // a catch handler.
        throw;
    } catch (const std::exception& error) {
        return printable_ascii(error.what());
    } catch (...) {
        return "unknown exception";
    }
}

Response cancelled(const std::string& id) { return Response::failure(id, ErrorCode::Cancelled, kOperationCancelled); }

bool is_set(const CancelFlag& flag) { return flag->load(std::memory_order_relaxed); }

// A poisoned cancellations lock ends the job as a fault would.
void remove_cancellation_entry(CancellationRegistry& registry, const std::string& id, const CancelFlag& flag,
                               Response& answer) {
    auto removed = registry.remove(id, flag);
    if (removed) return;
    report_line("zenlow-quillet: job " + printable_ascii(id) + " stopped: " + removed.error());
    answer = Response::failure(id, ErrorCode::Internal, removed.error());
}

template <typename Job, typename Body>
void start_detached(Job job, Body body) {
    auto record = std::make_unique<Job>(std::move(job));
    try {
        std::thread([record = std::move(record), body]() mutable {
            try {
                // The job is moved out of the record, so the body owns it and the record holds a
                // moved-from value.
                body(std::move(*record));
            } catch (...) {
                // Only reached when even answering failed (out of memory).
                report_line("zenlow-quillet: a job thread stopped: " + current_exception_text());
            }
            // Frees the record on the job thread itself, after the body and any report.
            record.reset();
        }).detach();
    } catch (const std::system_error& error) {
        // Failing to create a thread goes to fatal_stop.
        fatal_stop("failed to spawn thread: " + io_error_text(error.code().value()));
    }
}

}  // namespace

Response answer_or_internal(const std::string& id, const std::function<Response()>& work) {
    try {
        return work();
    } catch (...) {
        const std::string cause = current_exception_text();
        report_line("zenlow-quillet: job " + printable_ascii(id) + " stopped: " + cause);
        // The answer carries the fault text after the fixed message, e.g. "<message>: unknown
        // exception" for a non-std exception.
        return Response::failure(id, ErrorCode::Internal, std::string(kOperationStoppedByFault) + ": " + cause);
    }
}

void run_file_op_job(FileOpJob job) {
    Response answer = [&] {
        // A cancel that arrives before the thread starts answers Cancelled without touching the
        // root.
        if (is_set(job.flag)) return cancelled(job.id);
        // A job without a root answers STALE_CONTEXT.
        if (!job.root) return Response::failure(job.id, ErrorCode::StaleContext, kUnknownRootHandle);
        Response worked = answer_or_internal(job.id, [&] {
            return run_file_operation(job.id, std::move(job.request), job.root->root_dir.get(), job.flag);
        });
        // Releases the job's hold on the bound root before the answer goes out.
        job.root.reset();
        // A cancel during the run replaces any result, a successful one too, with Cancelled.
        if (is_set(job.flag)) return cancelled(job.id);
        return worked;
    }();
    // The entry is gone and the slot free before the answer is sent, so a
    // request sent the moment the answer arrives finds both.
    remove_cancellation_entry(*job.cancellations, job.id, job.flag, answer);
    job.slot.release();
    job.sender.send(std::move(answer));
}

void run_shell_op_job(ShellOpJob job) {
    Response answer = answer_or_internal(job.id, [&] {
        // Events go through the same sender as the final answer, so an operation's events are
        // queued ahead of its answer.
        EventSinkRef sink = std::make_shared<const ChannelEventSink>(job.sender);
        return run_shell_operation(job.id, std::move(job.request), std::move(job.root), job.flag,
                                   std::move(job.shell_state), std::move(job.runtime), std::move(sink),
                                   std::move(job.acks));
    });
    // A poisoned registry replaces even a successful answer with an INTERNAL failure.
    remove_cancellation_entry(*job.cancellations, job.id, job.flag, answer);
    job.sender.send(std::move(answer));
}

void start_file_op_job(FileOpJob job) { start_detached(std::move(job), run_file_op_job); }

void start_shell_op_job(ShellOpJob job) { start_detached(std::move(job), run_shell_op_job); }

}  // namespace zenlow
