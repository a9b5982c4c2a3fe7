/*
 * Checks the ScanSpec text form. write_scan_spec emits compact JSON with members in declaration
 * order and refuses paths that are not valid UTF-8. parse_scan_spec reads that text back, also
 * accepts a six-element array, and reports type, length, duplicate and range errors with line and
 * column. overlay_mount_options builds the overlay option string from the three layer paths.
 */
#include "snapshot/scan_spec.h"

#include <gtest/gtest.h>

namespace zenlow {
namespace {

TEST(ScanSpec, WrittenCompactInMemberOrderAndReadBack) {
    // uid 65534 and gid 4294967295, the largest u32, must round-trip unchanged, and the work path
    // holds quotes to check escaping.
    const ScanSpec spec{"/s/frozen/r/base",
                        "/s/frozen/r/snapshot/upper",
                        "/s/\"q\"/scanwork",
                        "/s/frozen/r/scanmount",
                        65534,
                        4294967295u,
                        std::nullopt};
    auto text = write_scan_spec(spec);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"lower":"/s/frozen/r/base","upper":"/s/frozen/r/snapshot/upper","work":"/s/\"q\"/scanwork",)"
        R"("mount_point":"/s/frozen/r/scanmount","uid":65534,"gid":4294967295})");
    auto read = parse_scan_spec(*text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, spec);

    // The array form maps positions to members in declaration order and covers only the six
    // required members, so upper_entries_only stays nullopt.
    auto as_array = parse_scan_spec(R"(["l","u","w","m",1,2])");
    ASSERT_TRUE(as_array) << as_array.error().text();
    EXPECT_EQ(*as_array, (ScanSpec{"l", "u", "w", "m", 1, 2, std::nullopt}));

    // The scan that walks only the upper layer's names says so last.
    const ScanSpec upper_only{"/l", "/u", "/w", "/m", 1, 2, true};
    // upper_entries_only is omitted when nullopt and written last when set.
    auto upper_text = write_scan_spec(upper_only);
    ASSERT_TRUE(upper_text);
    EXPECT_EQ(
        *upper_text,
        R"({"lower":"/l","upper":"/u","work":"/w","mount_point":"/m","uid":1,"gid":2,"upper_entries_only":true})");
    auto upper_read = parse_scan_spec(*upper_text);
    ASSERT_TRUE(upper_read) << upper_read.error().text();
    EXPECT_EQ(*upper_read, upper_only);
}

TEST(ScanSpec, RefusesWhatCannotBeWrittenOrRead) {
    ScanSpec spec{"/a", "/b", "/c", "/d", 0, 0, std::nullopt};
    spec.upper = "/b\xff";
    auto text = write_scan_spec(spec);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");

    struct Case {
        const char* input;
        const char* error;
    } cases[] = {
        {R"(["l","u","w","m",1])",
         "invalid length 5, expected struct ScanSpec with 6 elements at line 1 column 19"},
        {"true", "invalid type: boolean `true`, expected struct ScanSpec at line 1 column 4"},
        {R"({"lower":"l","lower":"l"})", "duplicate field `lower` at line 1 column 21"},
        {R"({"lower":"l","upper":"u","work":"w","mount_point":"m","uid":-1,"gid":0})",
         "invalid value: integer `-1`, expected u32 at line 1 column 62"},
    };
    // The uid of -1 is refused as outside u32 rather than wrapped, and a repeated key is refused
    // rather than overwritten.
    for (const Case& c : cases) {
        auto read = parse_scan_spec(c.input);
        ASSERT_FALSE(read) << c.input;
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST(ScanSpec, MountOptionsCarryTheLayersAndTheFixedCaptureOptions) {
    // Only the three layer paths vary; redirect_dir, metacopy, index and userxattr are always
    // appended in this order.
    EXPECT_EQ(overlay_mount_options("/l", "/u", "/w"),
              "lowerdir=/l,upperdir=/u,workdir=/w,redirect_dir=nofollow,metacopy=off,index=off,userxattr");
}

}  // namespace
}  // namespace zenlow
