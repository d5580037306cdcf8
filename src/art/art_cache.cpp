// The art folder, its start-up clean-up, the thumbnail download and the tables that let a
// returning track reuse its cover and backdrop. Worker thread.
#include "art/art_cache.h"

#include <cstdint>
#include <map>
#include <vector>

#include "art/art_folder.h"
#include "art/images.h"
#include "art/worker_state.h"
#include "platform/platform_error.h"
#include "platform/system.h"
#include "shared/await.h"

namespace carvox {

// Made at the first use on the worker and freed when the worker ends, so nothing runs at
// module load or unload and nothing is left behind when the host unloads the module.
struct ArtCacheState {
  std::u16string art_folder;
  std::map<std::string, std::string, std::less<>> cover_table;     // track_key -> cover path
  std::map<std::string, std::string, std::less<>> backdrop_table;  // cover path -> backdrop
};

namespace {

constexpr size_t kMaxCoverKeys = 64;
constexpr uint64_t kMinThumbnailBytes = 16;
constexpr uint64_t kMaxThumbnailBytes = 8 * 1024 * 1024;

ArtCacheState& State() {
  ArtCacheState*& state = worker_thread.art_cache;
  if (state == nullptr) state = new ArtCacheState();
  return *state;
}

std::u16string NextArtPath(std::u16string_view suffix) {
  ArtCacheState& state = State();
  int32_t n = ++worker_thread.art_counter;
  std::u16string path = state.art_folder + u"art-";
  for (char c : std::to_string(n)) path.push_back(static_cast<char16_t>(c));
  path += suffix;
  return path;
}

std::u16string_view ThumbnailExtension(const std::vector<uint8_t>& bytes) {
  if (bytes[0] == 0x89 && bytes[1] == 0x50) return u".png";
  if (bytes[0] == 0xFF && bytes[1] == 0xD8) return u".jpg";
  if (bytes[0] == 0x42 && bytes[1] == 0x4D) return u".bmp";
  return u".img";
}

// The thumbnail's bytes, or nothing when the app publishes none or its size is out of
// bounds. Opening and reading failures, time-outs included, are thrown.
bool ReadThumbnail(platform::MediaProperties& properties, std::vector<uint8_t>& bytes) {
  std::unique_ptr<platform::StreamReference> reference = properties.Thumbnail();
  if (!reference) return false;
  platform::RandomAccessStreamPtr stream = AwaitResult(*reference->OpenReadAsync());
  uint64_t size = stream->Size();
  if (size < kMinThumbnailBytes || size > kMaxThumbnailBytes) return false;

  std::unique_ptr<platform::DataReader> reader = platform::CreateDataReader(*stream);
  uint32_t count = static_cast<uint32_t>(size);
  AwaitResult(*reader->LoadAsync(count));  // a short load shows in ReadBytes
  bytes.assign(count, 0);
  reader->ReadBytes(count, bytes.data());
  return true;
}

}  // namespace

const std::u16string& ArtFolder() {
  return State().art_folder;
}

void PrepareArtFolder() {
  ArtCacheState& state = State();
  std::u16string temp;
  try {
    temp = platform::TempDirectory();
  } catch (const platform::PlatformError&) {
    return;  // no cache this run; the card simply draws no pictures
  }
  if (temp.empty()) return;
  state.art_folder = temp + u"Carvox" + platform::kPathSeparator;

  // The clean-up below takes the files the tables name, so a track that returns after a
  // worker restart must fetch again rather than get a dead path. The counter keeps going, so
  // new names never meet a file that could not be deleted.
  state.cover_table.clear();
  state.backdrop_table.clear();

  try {
    platform::CreateFolder(state.art_folder);
  } catch (const platform::PlatformError&) {
    // Normally: it exists. Otherwise the writes into it fail later and give empty paths.
  }
  std::vector<std::u16string> names;
  try {
    names = platform::FindFiles(state.art_folder, u"art-");
  } catch (const platform::PlatformError&) {
    return;
  }
  for (const std::u16string& name : names) {
    try {
      platform::DeleteFileAt(state.art_folder + name);
    } catch (const platform::PlatformError&) {
      // In use: it stays until the next start.
    }
  }
}

std::string FetchCover(platform::MediaProperties& properties, const std::string& track_key) {
  ArtCacheState& state = State();
  auto known = state.cover_table.find(track_key);
  if (known != state.cover_table.end()) return known->second;
  if (state.art_folder.empty() || state.cover_table.size() >= kMaxCoverKeys) return {};

  std::vector<uint8_t> bytes;
  if (!ReadThumbnail(properties, bytes)) return {};

  std::u16string raw_path = NextArtPath(ThumbnailExtension(bytes));
  try {
    platform::WriteNewFile(raw_path, bytes.data(), bytes.size());
  } catch (const platform::PlatformError&) {
    return {};  // nothing stored: the next attempt starts over under new numbers
  }
  std::string result = platform::ToUtf8(raw_path);
  if (result.empty()) return {};

  std::u16string cover_path = NextArtPath(u"-cover.png");
  if (RenderCover(raw_path, cover_path)) {
    std::string cover = platform::ToUtf8(cover_path);
    if (!cover.empty()) result = std::move(cover);
  }
  // A picture the renderer cannot read is still shown as the raw file itself.
  state.cover_table.emplace(track_key, result);
  return result;
}

std::string FetchBackdrop(const std::string& cover) {
  if (cover.empty()) return {};
  ArtCacheState& state = State();
  auto known = state.backdrop_table.find(cover);
  if (known != state.backdrop_table.end()) return known->second;
  if (state.art_folder.empty()) return {};

  std::u16string path = NextArtPath(u"-bg.png");
  std::string result;
  if (RenderBackdrop(platform::FromUtf8(cover), path)) result = platform::ToUtf8(path);
  // Stored also when empty, so a cover whose backdrop failed is not rendered again.
  state.backdrop_table.emplace(cover, result);
  return result;
}

void ReleaseArtCache() {
  delete worker_thread.art_cache;
  worker_thread.art_cache = nullptr;
}

void ResetWorkerThreadState() {
  ReleaseArtCache();
  worker_thread.art_counter = 0;
  worker_thread.icon_paths.icons_ready.store(false, std::memory_order_release);
  for (char* path : worker_thread.icon_paths.paths) path[0] = '\0';
  worker_thread.last_failed_cover = kNoFailedDecode;
  worker_thread.last_playing_app.length = 0;
}

}  // namespace carvox
