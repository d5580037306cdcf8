// The front page's figure for the built-in drive against a run of it: the game time it names
// is the time the transcript ends at. Test thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Readme, NamesTheGameTimeTheBuiltInDriveTakes) {
  const std::string readme = ReadAll(fs::path(CARVOX_SOURCE_DIR) / "README.md");
  std::smatch figure;
  ASSERT_TRUE(
      std::regex_search(readme, figure, std::regex(R"re(\(([0-9]+\.[0-9]+) s\s+of game time)re")))
      << "README.md names no game time for the story";

  const char* tmp = std::getenv("TMPDIR");
  const fs::path out = fs::path(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") /
                       ("readme-story-" + std::to_string(getpid()));
  fs::remove_all(out);
  const std::string command =
      std::string(KEROSENE_SIM) + " --quiet --out '" + out.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string transcript = ReadAll(out / "transcript.txt");
  std::smatch end;
  ASSERT_TRUE(
      std::regex_search(transcript, end, std::regex(R"re(\n\s*([0-9]+\.[0-9]+)\s+end\s)re")))
      << transcript;
  EXPECT_EQ(figure[1].str(), end[1].str()) << "README.md's game time of the story";
  fs::remove_all(out);
}

}  // namespace
