// The stream transport's two endpoints on the shell's own origin: "/dravo/stream/poll", a long
// poll answered with the frames queued for the page's session as one binary batch, and
// "/dravo/stream/send", which carries one frame, one chunk of a large frame, or a batch of data
// frames from the page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "shell/application/stream_manager.h"
#include "shell/webview/request.h"

namespace kiv::shell::application {

inline constexpr std::string_view kStreamPollPath = "/dravo/stream/poll";
inline constexpr std::string_view kStreamSendPath = "/dravo/stream/send";
inline constexpr std::string_view kStreamPathPrefix = "/dravo/stream/";
inline constexpr int64_t kPollBatchLimit = int64_t{1} << 20;
inline constexpr Duration kPollWait = std::chrono::seconds(20);
inline constexpr int64_t kMaxSendBatchFrames = 4096;

// Serves a request for `path` (below kStreamPathPrefix): the two endpoints, 404 for anything
// else or without a manager.
void serveStream(streamManager* mgr, webview::Request& request, std::string_view path);
void serveStreamPoll(streamManager& mgr, webview::Request& request);
void serveStreamSend(streamManager& mgr, webview::Request& request);

// The poll body: magic "DS1\0", the more flag, the count, then each frame's id, kind, length
// and payload, all big-endian. Written into `buffer` when it is large enough, else a new one.
std::span<std::byte> encodeStreamFrames(std::span<std::byte> buffer, std::vector<std::byte>& spare, const std::vector<outFrame>& frames,
                                        bool more);
// A send batch: a count of 1-4,096, then each frame's length and bytes, nothing after; views
// into the body, or "unable to read frame body".
Result<std::vector<std::string_view>> decodeStreamBatch(std::string_view body);

}  // namespace kiv::shell::application
