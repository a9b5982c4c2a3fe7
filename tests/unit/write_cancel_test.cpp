// A cancel that lands after a writing operation changed the workspace still
// turns the answer into CANCELLED: the job checks the flag once the work has
// returned, whatever the work did. The race point sets the flag right after
// the change, so no timing is involved.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "server/jobs.h"
#include "temp_tree.h"
#include "workspace/race_hook.h"

namespace zenlow {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

TEST(WritingJobs, CancelAfterTheChangeAnswersCancelledAndTheChangeStays) {
    struct Case {
        const char* name;
        Request request;
        std::function<bool(const TempTree&)> changed;
    };
    const Case cases[] = {
        {"write_atomic", WriteAtomicRequest{"job", "root-1", "new", "aGVsbG8=", std::nullopt},
         [](const TempTree& t) { return fs::exists(t / "new"); }},
        {"remove", RemoveRequest{"job", "root-1", "f", "file"}, [](const TempTree& t) { return !fs::exists(t / "f"); }},
        {"rename", RenameRequest{"job", "root-1", "a", "b"}, [](const TempTree& t) { return fs::exists(t / "b"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        tree.write("f", "f");
        tree.write("a", "a");
        auto root = std::make_shared<BoundRoot>(tree.path(), ShellNotConfigured{},
                                                UniqueFd(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        auto [sender, receiver] = make_response_channel();
        auto registry = std::make_shared<CancellationRegistry>();
        InFlightCounter counter = make_in_flight_counter();
        CancelFlag flag = make_cancel_flag();
        ASSERT_TRUE(registry->insert("job", flag).has_value());
        auto slot = try_acquire_in_flight_slot(counter);
        ASSERT_TRUE(slot.has_value());
        {
            ScopedRaceHook hook([&](RacePoint point) {
                if (point == RacePoint::AfterChange) flag->store(true);
            });
            run_file_op_job(FileOpJob{sender, "job", c.request, std::move(*slot), flag, registry, root});
        }
        sender.reset();
        std::optional<WriterMessage> message = receiver.receive();
        ASSERT_TRUE(message.has_value());
        const Response answer = std::get<Response>(std::move(*message));
        EXPECT_EQ(answer.error, make_error(ErrorCode::Cancelled, "operation cancelled"));
        EXPECT_TRUE(c.changed(tree));
    }
}

}  // namespace
}  // namespace zenlow
