#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/unique_fd.h"
#include "temp_tree.h"
#include "workspace/read_ops.h"

namespace zenlow {
namespace {

class ReadOps : public ::testing::Test {
protected:
    ReadOps() : root_(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    static ReadWindowRequest window_of(const std::string& path) {
        ReadWindowRequest request;
        request.path = path;
        request.offset = 1;
        request.line_offset = 1;
        request.limit = 10;
        request.max_output_bytes = 1000;
        request.max_line_scalars = 100;
        request.max_image_bytes = 1000;
        return request;
    }

    testing::TempTree tree_;
    UniqueFd root_;
};

// The text path asks the flag before each block; the image path never does
// (the job's own checks around the operation cover it).
TEST_F(ReadOps, CancellationStopsTheTextPathOnly) {
    tree_.write("notes.txt", "some text\n");
    tree_.write("picture.gif", "GIF89a....");
    const CancelFlag cancelled = make_cancel_flag();
    cancelled->store(true);

    const auto text = read_window(root_.get(), window_of("notes.txt"), cancelled);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), kOperationCancelled);

    const auto image = read_window(root_.get(), window_of("picture.gif"), cancelled);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ((*image)["kind"], "image");
}

// More base64 than a frame can carry is refused with the writer's own answer
// before anything is read, whatever the cap allows.
TEST_F(ReadOps, ContentBeyondAnyFrameIsRefusedUnread) {
    const std::string big = tree_ / "big.bin";
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sparse: 12582912 bytes encode to exactly 16777216 characters.
    ASSERT_EQ(::ftruncate(fd, 12582913), 0);
    ::close(fd);

    const auto refused = read_file(root_.get(), "big.bin", UINT64_MAX);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              make_error(ErrorCode::LimitExceeded, "helper response exceeds the protocol frame limit"));

    ASSERT_EQ(::truncate(big.c_str(), 12582912), 0);
    const auto fits = read_file(root_.get(), "big.bin", UINT64_MAX);
    ASSERT_TRUE(fits.has_value()) << fits.error().message;
    EXPECT_EQ((*fits)["bytes"].get_ref<const std::string&>().size(), 16777216u);

    // The cap is checked first: its message and code stay as they are.
    const auto capped = read_file(root_.get(), "big.bin", 100);
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error(), make_error(ErrorCode::FileTooLarge, "file exceeds the 100-byte limit"));
}

}  // namespace
}  // namespace zenlow
