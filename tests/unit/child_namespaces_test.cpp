#include "sys/child_namespaces.h"

#include <gtest/gtest.h>

#include <string>

#include "snapshot/overlay_backend.h"

namespace zenlow {
namespace {

TEST(ScanNamespaces, IdMapLinesMapEachIdToItself) {
    struct Case {
        std::uint32_t id;
        const char* line;
    } cases[] = {{0, "0 0 1"},
                 {1000, "1000 1000 1"},
                 {65534, "65534 65534 1"},
                 {4294967295u, "4294967295 4294967295 1"}};
    for (const Case& c : cases) {
        const IdMapLines lines = format_id_maps(c.id, c.id);
        EXPECT_EQ(std::string(lines.uid_line, lines.uid_length), c.line);
        EXPECT_EQ(std::string(lines.gid_line, lines.gid_length), c.line);
    }
    const IdMapLines mixed = format_id_maps(1000, 7);
    EXPECT_EQ(std::string(mixed.gid_line, mixed.gid_length), "7 7 1");
}

TEST(ScanNamespaces, OverlayLayerPathsRefuseWhatMountOptionsCannotCarry) {
    for (const char* usable : {"/var/tmp/s/live/r-1/base", "/var/tmp/sp ace/é/base"}) {
        EXPECT_TRUE(usable_as_overlay_layer(usable)) << usable;
    }
    for (const char* refused :
         {"/a,b/base", "/a:b/base", "/a\\b/base", "/a\x7f/base", "/a\n/base", "/a\t/base"}) {
        EXPECT_FALSE(usable_as_overlay_layer(refused)) << refused;
    }
}

}  // namespace
}  // namespace zenlow
