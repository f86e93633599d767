// The archive's modes by entry path, as the installed modes are looked up after the extraction.
#include "platform/EntryModes.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

TEST(EntryModes, FindsEachPathExactlyAndTheLastOfEqualPathsStands) {
    EntryModes modes;
    modes.add("kelpa.app/Contents/MacOS/kelpa", 0755);
    modes.add("kelpa.app", 0700);
    modes.add("kelpa.app/Contents", 0750);
    modes.add("kelpa.app/Contents/MacOS/kelpa", 0700);  // the later entry is the one extracted last
    modes.add("kelpa.app/Contents/MacOS/kelpa", 0711);
    modes.add("kelpa.app/Contents/Info.plist", 04644);  // the mode keeps all twelve permission bits
    modes.sort();

    EXPECT_EQ(modes.find("kelpa.app"), 0700u);
    EXPECT_EQ(modes.find("kelpa.app/Contents"), 0750u);
    EXPECT_EQ(modes.find("kelpa.app/Contents/MacOS/kelpa"), 0711u);
    EXPECT_EQ(modes.find("kelpa.app/Contents/Info.plist"), 04644u);
    // Neither a prefix of a path nor a path with more after it is that path.
    EXPECT_EQ(modes.find("kelpa.app/Contents/MacOS"), std::nullopt);
    EXPECT_EQ(modes.find("kelpa.ap"), std::nullopt);
    EXPECT_EQ(modes.find("kelpa.app/Contents/MacOS/kelpa2"), std::nullopt);
    EXPECT_EQ(modes.find(""), std::nullopt);
}

TEST(EntryModes, AnEmptyCatalogFindsNothing) {
    EntryModes modes;
    modes.sort();
    EXPECT_EQ(modes.find("kelpa.app"), std::nullopt);
}

}  // namespace
}  // namespace kelpa
