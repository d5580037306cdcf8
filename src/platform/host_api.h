// The kerosene host's function table and the addon description record: a byte-exact ABI.
// Host thread (init and shutdown) and game thread (every callback).
#pragma once

#include <cstddef>
#include <cstdint>

namespace carvox::platform {

using HostFrameCallback = void (*)(void* context, double seconds);
using HostButtonCallback = void (*)(void* context);
using HostToggleCallback = void (*)(void* context, int on);
using HostSliderCallback = void (*)(void* context, int value);
using HostChoiceCallback = void (*)(void* context, uint32_t index);
using HostInfoCallback = int (*)(void* context, char* out, uint32_t capacity);
using HostEventCallback = void (*)(void* context);

// Every slot takes the table's user data first.
struct HostApi {
  // The table's own length lets a caller check that a slot exists before reading it. The last slot
  // declared here, mark_item, ends at 0x138 + 8 = 0x140, or 320 bytes.
  uint32_t size;  // +0x00, bytes of the whole table
  // Fills the gap after size: 0x04 + 0x24 = 0x28, so user_data lands on an 8-byte boundary without
  // hidden padding.
  uint8_t reserved_04[0x24];
  void* user_data;                                                                // +0x28
  void (*register_frame)(void* user, HostFrameCallback callback, void* context);  // +0x30
  // The reserved members hold the later slots in place: two 8-byte pointers from 0x38 end at 0x48,
  // where add_page must sit. Removing or resizing one shifts everything after it.
  void* reserved_38[2];
  uint32_t (*add_page)(void* user, const char* title);  // +0x48
  void* reserved_50;
  uint32_t (*add_button)(void* user, uint32_t page, const char* label, const char* help,
                         HostButtonCallback callback, void* context);  // +0x58
  uint32_t (*add_toggle)(void* user, uint32_t page, const char* label, const char* help,
                         int default_on, HostToggleCallback callback, void* context);  // +0x60
  // default_value, min, max and step are four ints in a row, so arguments in the wrong order still
  // compile.
  uint32_t (*add_slider)(void* user, uint32_t page, const char* label, const char* help,
                         int default_value, int min, int max, int step, const char* format,
                         HostSliderCallback callback, void* context);  // +0x68
  void* reserved_70;
  // count is the only length given for texts. The callback receives its index unsigned, while
  // default_index is signed.
  uint32_t (*add_choice)(void* user, uint32_t page, const char* label, const char* help,
                         const char* const* texts, int count, int default_index,
                         HostChoiceCallback callback, void* context);  // +0x78
  void* reserved_80;
  // Here the callback supplies the text: it writes into out and must stay within capacity.
  uint32_t (*add_info)(void* user, uint32_t page, const char* label, const char* help,
                       HostInfoCallback callback, void* context);  // +0x88
  void* reserved_90[3];
  void (*set_slider)(void* user, uint32_t item, int value);  // +0xa8
  void* reserved_b0[3];
  void (*show_notice)(void* user, const char* text);                                    // +0xc8
  void (*log)(void* user, int level, const char* text);                                 // +0xd0
  void (*subscribe)(void* user, int event, HostEventCallback callback, void* context);  // +0xd8
  void* reserved_e0[8];
  void (*add_section)(void* user, uint32_t page, const char* title);  // +0x120
  void* reserved_128[2];
  void (*mark_item)(void* user, uint32_t item, int value);  // +0x138
};

// A table smaller than this lacks at least part of mark_item.
inline constexpr uint32_t kHostApiMinimumSize = 320;

// These offsets assume 8-byte pointers, so a 32-bit build stops here, as does a slot that was
// moved or resized.
static_assert(offsetof(HostApi, size) == 0x00);
static_assert(offsetof(HostApi, user_data) == 0x28);
static_assert(offsetof(HostApi, register_frame) == 0x30);
static_assert(offsetof(HostApi, add_page) == 0x48);
static_assert(offsetof(HostApi, add_button) == 0x58);
static_assert(offsetof(HostApi, add_toggle) == 0x60);
static_assert(offsetof(HostApi, add_slider) == 0x68);
static_assert(offsetof(HostApi, add_choice) == 0x78);
static_assert(offsetof(HostApi, add_info) == 0x88);
static_assert(offsetof(HostApi, set_slider) == 0xa8);
static_assert(offsetof(HostApi, show_notice) == 0xc8);
static_assert(offsetof(HostApi, log) == 0xd0);
static_assert(offsetof(HostApi, subscribe) == 0xd8);
static_assert(offsetof(HostApi, add_section) == 0x120);
static_assert(offsetof(HostApi, mark_item) == 0x138);
// Catches what the offsets cannot: a slot appended after mark_item leaves them all correct but
// changes the total.
static_assert(sizeof(HostApi) == kHostApiMinimumSize);

// Filled by kerosene_addon_info; bytes 0-3 and 12-15 belong to the host.
struct AddonInfo {
  uint32_t host_reserved_0;   // +0
  uint32_t one_a;             // +4
  uint32_t one_b;             // +8
  uint32_t host_reserved_12;  // +12
  // Char arrays need no alignment, so the three follow without gaps: 16 + 65 = 81, 81 + 97 = 178,
  // 178 + 33 = 211, and the record rounds up to 212 bytes.
  char id[65];                // +16
  char name[97];              // +81
  char version[33];           // +178
};

static_assert(offsetof(AddonInfo, one_a) == 4);
static_assert(offsetof(AddonInfo, one_b) == 8);
static_assert(offsetof(AddonInfo, id) == 16);
static_assert(offsetof(AddonInfo, name) == 81);
static_assert(offsetof(AddonInfo, version) == 178);

}  // namespace carvox::platform

#if defined(_WIN32)
#define CARVOX_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps the symbol exported even when the module is built with hidden symbols,
// and C linkage keeps its name unmangled for a lookup by name.
#define CARVOX_EXPORT extern "C" __attribute__((visibility("default")))
#endif
