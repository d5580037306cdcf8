// App naming from the app id: the table of known apps, then a name cut from the id.
// Any thread.
#include "media/app_naming.h"

#include <iterator>

#include "media/session_choice.h"

namespace carvox {
namespace {

struct AppRow {
  std::u16string_view fragment;  // lower case, found anywhere in the lowered id
  const char* name;
};

// Tried in order: "spotifast" must come before "spotify", which it contains.
constexpr AppRow kAppTable[] = {
    {u"spotifast", "Spotifast"},
    {u"spotify", "Spotify"},
    {u"chrome", "Chrome"},
    {u"msedge", "Edge"},
    {u"microsoftedge", "Edge"},
    {u"firefox", "Firefox"},
    {u"brave", "Brave"},
    {u"opera", "Opera"},
    {u"vlc", "VLC"},
    {u"stremio", "Stremio"},
    {u"zunemusic", "Media Player"},
    {u"zunevideo", "Movies & TV"},
    {u"mpc-hc", "MPC-HC"},
    {u"foobar", "foobar2000"},
    {u"applemusic", "Apple Music"},
    {u"youtube", "YouTube"},
    {u"tidal", "TIDAL"},
    {u"deezer", "Deezer"},
    {u"musicbee", "MusicBee"},
    {u"aimp", "AIMP"},
};
static_assert(std::size(kAppTable) == 20);

constexpr size_t kMaxCutName = 40;
constexpr char kUnknownApp[] = "media app";

}  // namespace

std::string AppDisplayName(std::u16string_view app_id, std::u16string_view given_name) {
  const std::u16string key = AppKey(app_id);
  for (const AppRow& row : kAppTable)
    if (key.find(row.fragment) != std::u16string::npos) return row.name;

  std::u16string_view name = given_name.empty() ? ProgramName(app_id, u"\\!") : given_name;

  std::string out;
  for (char16_t unit : name) {
    if (out.size() == kMaxCutName) break;
    // One byte per unit keeps the cut simple and the result plain ASCII; a NUL would end the
    // printed name early, so it counts as foreign too.
    out.push_back(unit != 0 && unit < 128 ? static_cast<char>(unit) : '?');
  }
  if (out.empty()) return kUnknownApp;
  return out;
}

}  // namespace carvox
