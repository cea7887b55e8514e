// A viewer for the relay tests, decoding with libvncclient: it connects to 127.0.0.1:<port>
// asking for <encodings> (libvncclient's encodings string) and answers commands on standard
// input, one a line:
//   snap <path>  asks for a full update and, once an update has been completed after it, writes
//                the framebuffer to path (width and height as two u32, then RGBX bytes) and prints
//                "snapped <width> <height>"
//   dump <path>  writes the framebuffer as it is now, without asking for anything, and prints
//                "dumped <width> <height>"
//   key <keysym> <1|0>  sends a key press (1) or release (0) of a keysym given in hexadecimal
//   quit
// It prints "connected <width> <height>" once the handshake is done, and "ended" when the
// connection ends. This libvncclient announces desktop resizes only in their extended form, so
// the probe follows its own SetEncodings with one of the same encodings plus the Cursor and
// DesktopSize pseudo-encodings, which libvncclient decodes.
#include <poll.h>
#include <rfb/rfbclient.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool finished = false;

void Finished(rfbClient*) { finished = true; }

bool Dump(rfbClient* client, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  uint32_t size[2] = {static_cast<uint32_t>(client->width), static_cast<uint32_t>(client->height)};
  std::fwrite(size, sizeof size, 1, f);
  std::fwrite(client->frameBuffer, 4, static_cast<size_t>(client->width) * client->height, f);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  rfbClient* client = rfbGetClient(8, 3, 4);
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = std::atoi(argv[1]);
  client->appData.encodingsString = argv[2];
  client->appData.useRemoteCursor = TRUE;
  client->FinishedFrameBufferUpdate = Finished;
  if (!rfbInitClient(client, nullptr, nullptr)) {
    std::printf("failed\n");
    return 1;
  }
  std::vector<int32_t> encodings;
  std::string names = argv[2];
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find(' ', at);
    std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (name == "raw") encodings.push_back(0);
    if (name == "copyrect") encodings.push_back(1);
    if (name == "zlib") encodings.push_back(6);
    if (name == "zrle") encodings.push_back(16);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  encodings.push_back(-239);
  encodings.push_back(-223);
  std::vector<unsigned char> message = {2, 0, 0, static_cast<unsigned char>(encodings.size())};
  for (int32_t e : encodings) {
    auto u = static_cast<uint32_t>(e);
    message.insert(message.end(), {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                                   static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)});
  }
  if (!WriteToRFBServer(client, reinterpret_cast<const char*>(message.data()), static_cast<unsigned>(message.size()))) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("connected %d %d\n", client->width, client->height);
  std::fflush(stdout);
  std::string line;
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{client->sock, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) break;
    if (fds[0].revents != 0) {
      if (!HandleRFBServerMessage(client)) break;
      if (finished && !pending.empty()) {
        bool ok = Dump(client, pending);
        std::printf(ok ? "snapped %d %d\n" : "snap failed %d %d\n", client->width, client->height);
        std::fflush(stdout);
        pending.clear();
      }
    }
    if (fds[1].revents != 0) {
      char c;
      if (read(0, &c, 1) != 1) break;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "quit") break;
      if (line.rfind("dump ", 0) == 0) {
        bool ok = Dump(client, line.substr(5));
        std::printf(ok ? "dumped %d %d\n" : "dump failed %d %d\n", client->width, client->height);
        std::fflush(stdout);
      }
      if (line.rfind("key ", 0) == 0) {
        unsigned keysym = 0, down = 0;
        if (std::sscanf(line.c_str() + 4, "%x %u", &keysym, &down) == 2) SendKeyEvent(client, keysym, down != 0);
      }
      if (line.rfind("snap ", 0) == 0) {
        pending = line.substr(5);
        finished = false;
        SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, FALSE);
      }
      line.clear();
    }
  }
  std::printf("ended\n");
  std::fflush(stdout);
  rfbClientCleanup(client);
  return 0;
}
