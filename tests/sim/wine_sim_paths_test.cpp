// scripts/wine-sim's console filter: what kerosene-sim.exe prints with Wine's Z: paths comes
// out with the Linux paths they name, as the script's help promises; other text stays. The
// filter is taken from the script itself and run by bash. Test thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Runs one console text through the script's linux_paths function and returns what it prints. The
// sed range cuts out that function alone, from its opening line to the first } at the start of a
// line, so sourcing it runs nothing else of the script. If the range matched nothing, bash would
// find no such command and the result would be empty.
std::string Filtered(const std::string& input) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string in_path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/wine-sim-paths-" + std::to_string(getpid()) + ".txt";
  // The temporary stream closes at the end of this statement, so the file is complete before bash
  // reads it. Passing the text by file also keeps its backslashes and quotes away from the shell.
  std::ofstream(in_path, std::ios::binary) << input;
  // popen starts sh, while the <( ) substitution needs bash.
  const std::string command = "bash -c 'source <(sed -n \"/^linux_paths() {/,/^}/p\" \"" +
                              std::string(CARVOX_SOURCE_DIR) +
                              "/scripts/wine-sim\") && linux_paths' < '" + in_path + "'";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  std::remove(in_path.c_str());
  return out;
}

TEST(WineSimConsole, PrintsLinuxPathsForWinesZDrive) {
  // The first case also expects the carriage return before the newline to go.
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"the closing line's folder",
       "kerosene-sim: 96 frames; screenshots and transcript in Z:\\tmp\\run\\out\\\r\n",
       "kerosene-sim: 96 frames; screenshots and transcript in /tmp/run/out/\n"},
      {"a quoted path with a space",
       "    0.800  texture    1 for \"Z:\\tmp\\a b\\Carvox\\x.png\"\n",
       "    0.800  texture    1 for \"/tmp/a b/Carvox/x.png\"\n"},
      {"a scenario's relative file beside its folder",
       "s.scenario:3: cannot read Z:\\work\\sim\\scenarios/covers/harbour.png: gone\n",
       "s.scenario:3: cannot read /work/sim/scenarios/covers/harbour.png: gone\n"},
      {"a Windows path of the scenario's own stays", "now \"C:\\Tools\\NiceTunes.EXE\"\n",
       "now \"C:\\Tools\\NiceTunes.EXE\"\n"},
      {"plain text stays", "    1.333  ok         expect within 2 now Playing \"Z\"\n",
       "    1.333  ok         expect within 2 now Playing \"Z\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Filtered(c.in), c.out) << c.name;
}

}  // namespace
