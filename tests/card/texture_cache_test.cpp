// The texture cache: one createTexture per path, failures remembered, a full table refused.
// Game thread.
#include "card/texture_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_fixture.h"

namespace carvox {
namespace {

using TextureCacheTest = carvox_test::CardFixture;

// An empty and a null path both give -1 before an entry is taken or the hook is asked.
TEST_F(TextureCacheTest, EmptyPathIsNoTextureAndLeavesTheTableAlone) {
  EXPECT_EQ(TextureFor(cache_.textures, ""), -1);
  EXPECT_EQ(TextureFor(cache_.textures, nullptr), -1);
  EXPECT_EQ(cache_.textures.used, 0);
  EXPECT_TRUE(vicehook::Textures().empty());
}

// The two paths are looked up in turn, so remembering only the latest one would not pass: the
// second lookup of the cover comes after the backdrop's.
TEST_F(TextureCacheTest, SecondLookupReusesTheIdWithoutCreatingAgain) {
  const std::string cover = WriteImage("cover.png");
  const std::string backdrop = WriteImage("backdrop.png");
  const int first = TextureFor(cache_.textures, cover.c_str());
  ASSERT_GE(first, 0);
  const int other = TextureFor(cache_.textures, backdrop.c_str());
  ASSERT_GE(other, 0);
  EXPECT_NE(other, first);
  EXPECT_EQ(TextureFor(cache_.textures, cover.c_str()), first);
  EXPECT_EQ(TextureFor(cache_.textures, backdrop.c_str()), other);
  EXPECT_EQ(vicehook::Textures().size(), 2u);
}

// Covers two kinds of failure, a file that is not there and a file the hook refuses. The hook's
// record holds failed attempts too, so its size of 2 at the end means one attempt per path,
// however many frames asked.
TEST_F(TextureCacheTest, FailedCreationIsRememberedAndNeverRetried) {
  const std::string missing = MissingImage("gone.png");
  const std::string refused = WriteImage("refused.png");
  vicehook::FailTexturesContaining("refused");
  const int missing_id = TextureFor(cache_.textures, missing.c_str());
  const int refused_id = TextureFor(cache_.textures, refused.c_str());
  EXPECT_LT(missing_id, 0);
  EXPECT_LT(refused_id, 0);
  // The file appears later: the failed id stays, as the hook is not asked again.
  WriteImage("gone.png");
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(TextureFor(cache_.textures, missing.c_str()), missing_id);
    EXPECT_EQ(TextureFor(cache_.textures, refused.c_str()), refused_id);
  }
  EXPECT_EQ(vicehook::Textures().size(), 2u);
}

// A refused path must not reach the hook at all, as no entry is left to remember the result and
// each frame would create the texture again. The record therefore stays at kTextureCacheEntries,
// while the paths stored earlier still find their ids.
TEST_F(TextureCacheTest, FullTableRefusesNewPathsButKeepsTheOld) {
  std::vector<std::string> paths;
  std::vector<int> ids;
  for (int i = 0; i < kTextureCacheEntries; ++i) {
    paths.push_back(WriteImage("art-" + std::to_string(i) + ".png"));
    ids.push_back(TextureFor(cache_.textures, paths.back().c_str()));
    ASSERT_GE(ids.back(), 0) << paths.back();
  }
  const std::string late = WriteImage("art-late.png");
  EXPECT_EQ(TextureFor(cache_.textures, late.c_str()), -1);
  EXPECT_EQ(TextureFor(cache_.textures, late.c_str()), -1);
  EXPECT_EQ(vicehook::Textures().size(), static_cast<size_t>(kTextureCacheEntries));
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(TextureFor(cache_.textures, paths[i].c_str()), ids[i]) << paths[i];
  }
  EXPECT_EQ(vicehook::Textures().size(), static_cast<size_t>(kTextureCacheEntries));
}

TEST_F(TextureCacheTest, PathTooLongForAnEntryIsRefusedWithoutCreating) {
  // Stored cut, such a path would never match itself again and would be created every frame.
  const std::string long_path = "/" + std::string(kTexturePathBytes, 'a') + ".png";
  EXPECT_EQ(TextureFor(cache_.textures, long_path.c_str()), -1);
  EXPECT_EQ(TextureFor(cache_.textures, long_path.c_str()), -1);
  EXPECT_EQ(cache_.textures.used, 0);
  EXPECT_TRUE(vicehook::Textures().empty());
}

// The limit case: kTexturePathBytes - 1 characters, which leaves one byte for the terminator. The
// second lookup shows that the stored path still matches in full.
TEST_F(TextureCacheTest, LongestPathThatFitsIsKeptWhole) {
  std::string name = "x.png";
  const std::string base = MissingImage("");
  // Pads the name so that directory, padding and "x.png" add up to the limit. The subtraction is
  // unsigned, so the directory must be short enough to leave room for the name.
  name.insert(0, static_cast<size_t>(kTexturePathBytes - 1) - base.size() - name.size(), 'n');
  const std::string path = WriteImage(name);
  // Confirms that WriteImage puts its files under the same prefix that MissingImage reported.
  ASSERT_EQ(path.size(), static_cast<size_t>(kTexturePathBytes - 1));
  const int id = TextureFor(cache_.textures, path.c_str());
  EXPECT_GE(id, 0);
  EXPECT_EQ(TextureFor(cache_.textures, path.c_str()), id);
  EXPECT_EQ(vicehook::Textures().size(), 1u);
}

}  // namespace
}  // namespace carvox
