/*
 * Tests that run_file_operation turns file requests into responses against a descriptor held on a
 * temporary tree. Requests that are not file operations (handshake, exec, cancel) are refused with
 * an Internal error. A read's result becomes the response's JSON result, and a failed read becomes
 * an error with its code and message. Every call goes through the fixture, which passes the same
 * id "r-1" and a fresh cancel flag.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "common/unique_fd.h"
#include "temp_tree.h"
#include "workspace/file_ops.h"
#include "workspace/read_ops.h"

namespace zenlow {
namespace {

class FileOps : public ::testing::Test {
protected:
    // tree_ is declared before root_, and members are built in declaration order, so the tree
    // exists when its path is opened here.
    FileOps() : root_(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    // Every request in these tests carries "r-1" as well, so each response is expected to echo
    // that id.
    Response run(Request request) { return run_file_operation("r-1", std::move(request), root_.get(), flag_); }

    testing::TempTree tree_;
    UniqueFd root_;
    CancelFlag flag_ = make_cancel_flag();
};

TEST_F(FileOps, OperationsOfOtherWorkersAreRefused) {
    // All three kinds fail the same way, with the id still echoed, rather than being carried out.
    for (Request request : {Request(HandshakeRequest{"r-1"}), Request(ExecRequest{"r-1", "root-1", "true", {}, {}}),
                            Request(CancelRequest{"r-1", "r-2"})}) {
        const Response response = run(std::move(request));
        EXPECT_EQ(response.id, "r-1");
        EXPECT_FALSE(response.ok);
        ASSERT_TRUE(response.error.has_value());
        EXPECT_EQ(*response.error, make_error(ErrorCode::Internal, kInvalidAsynchronousOperation));
    }
}

TEST_F(FileOps, ResultsAndMessagesBecomeResponses) {
    tree_.write("hello.txt", "hello");
    const Response read = run(ReadRequest{"r-1", "root-1", "hello.txt", 100});
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.id, "r-1");
    EXPECT_EQ(*read.result, (nlohmann::json{{"bytes", "aGVsbG8="},
                                            {"revision", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}}));

    // A missing file fails the request with NotFound and the inspection message, not with an
    // internal error.
    const Response missing = run(ReadRequest{"r-1", "root-1", "absent.txt", 100});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(*missing.error, make_error(ErrorCode::NotFound, "could not inspect file: not found"));

    // Arguments that lie outside the allowed bounds are refused with InvalidArguments before
    // anything is read.
    ReadWindowRequest window{"r-1", "root-1", "hello.txt", 1, 1, 0, 100, 100, 100};
    const Response refused = run(window);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(*refused.error, make_error(ErrorCode::InvalidArguments, kReadArgumentsOutOfBounds));
}

}  // namespace
}  // namespace zenlow
