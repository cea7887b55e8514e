#include "host/streamtypes/prepareblock.h"

namespace kiv::host::streamtypes {

using wire::Put32;
using wire::Put64;
using wire::PutArray;

RecordBytes<kStreamPrepareBlockSize> EncodeStreamPrepareBlock(const StreamPrepareBlock& block) {
  RecordBytes<kStreamPrepareBlockSize> out;
  std::byte* p = out.Mutable().data();
  Put32(p + 0, static_cast<uint32_t>(kStreamPrepareBlockSize));
  Put32(p + 4, kStreamPrepareBlockVersion);
  Put32(p + 8, block.pixels.width);
  Put32(p + 12, block.pixels.height);
  Put64(p + 16, block.section);
  PutArray(p + 24, block.pixels.agent);
  PutArray(p + 40, block.epoch);
  Put64(p + 56, block.pixels.console);
  Put64(p + 64, block.desktopEpoch);
  Put64(p + 72, block.revision);
  Put32(p + 80, block.pixels.desktop);
  Put32(p + 84, 0);
  for (size_t i = 0; i < kStreamWorkerCallbackCount; ++i) Put64(p + 88 + 8 * i, block.callbacks[i]);
  return out;
}

}  // namespace kiv::host::streamtypes
