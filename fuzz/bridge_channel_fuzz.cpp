// Fuzz target: arbitrary bytes as the stream the bridge sends, through the module's frame
// reader and decoder, cut into pieces the first byte chooses. Every message it hands out must
// encode back to exactly the bytes it came from. Fuzzer thread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bridge_channel/channel.h"

using carvox::bridge_channel::DecodeError;
using carvox::bridge_channel::EncodeFrame;
using carvox::bridge_channel::FrameReader;
using carvox::bridge_channel::Message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  ++data, --size;
  FrameReader reader;
  size_t frame_start = 0;  // where the frame now being read began
  size_t offset = 0;
  while (offset < size) {
    const size_t end = offset + piece < size ? offset + piece : size;
    size_t used = 0;
    Message message;
    const bool complete = reader.Take(data + offset, end - offset, used, message);
    if (used > end - offset) std::abort();
    offset += used;
    if (reader.error() != DecodeError::kNone) return 0;
    if (complete) {
      const std::vector<uint8_t> again = EncodeFrame(message);
      if (again.size() != offset - frame_start) std::abort();
      for (size_t i = 0; i < again.size(); ++i)
        if (again[i] != data[frame_start + i]) std::abort();
      frame_start = offset;
    } else if (used == 0 && offset < end) {
      std::abort();  // a reader that takes nothing while it is well would stall the channel
    }
  }
  return 0;
}
