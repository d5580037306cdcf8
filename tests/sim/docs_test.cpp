// The front page against the scripts it describes: the packages that set-up installs, and
// the links to the simulator's docs and example scenarios. Test thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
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

// The default package list of scripts/setup: the first word of each line of its packages=( ).
std::set<std::string> SetupPackages() {
  const std::string setup = ReadAll(fs::path(CARVOX_SOURCE_DIR) / "scripts/setup");
  const size_t start = setup.find("packages=(");
  const size_t end = setup.find("\n)", start);
  std::set<std::string> packages;
  if (start == std::string::npos || end == std::string::npos) return packages;
  std::istringstream lines(setup.substr(start + 10, end - start - 10));
  const std::regex entry(R"re(^\s*([a-z0-9.+-]+)\s+")re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) packages.insert(m[1]);
  }
  return packages;
}

TEST(Readme, ListsWhatSetUpInstalls) {
  const std::set<std::string> packages = SetupPackages();
  ASSERT_GE(packages.size(), 10u) << "could not read the package list of scripts/setup";
  const std::string readme = ReadAll(fs::path(CARVOX_SOURCE_DIR) / "README.md");
  const size_t start = readme.find("(`scripts/setup`:");
  ASSERT_NE(start, std::string::npos) << "README.md does not list what set-up installs";
  const std::string list = readme.substr(start, readme.find("As another user", start) - start);
  std::set<std::string> listed;
  const std::regex quoted(R"re(`([a-z0-9.+-]+)`)re");
  for (std::sregex_iterator it(list.begin(), list.end(), quoted), stop; it != stop; ++it) {
    listed.insert((*it)[1]);
  }
  EXPECT_EQ(listed, packages);
}

TEST(Readme, LinksTheSimulatorsDocsAndExampleScenarios) {
  const std::string readme = ReadAll(fs::path(CARVOX_SOURCE_DIR) / "README.md");
  for (const char* link : {"(docs/kerosene-sim.md)", "(sim/scenarios/)"}) {
    EXPECT_NE(readme.find(link), std::string::npos) << link;
  }
  // Every example scenario is named in the docs' table, so none sits there unexplained.
  const std::string docs = ReadAll(fs::path(CARVOX_SOURCE_DIR) / "docs/kerosene-sim.md");
  int scenarios = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(CARVOX_SOURCE_DIR) / "sim/scenarios")) {
    if (entry.path().extension() != ".scenario") continue;
    ++scenarios;
    const std::string name = entry.path().filename().string();
    EXPECT_NE(docs.find("(../sim/scenarios/" + name + ")"), std::string::npos) << name;
  }
  EXPECT_GE(scenarios, 6);
}

}  // namespace
