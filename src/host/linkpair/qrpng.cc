#include "host/linkpair/qrpng.h"

#include <fcntl.h>
#include <png.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace kiv::host::linkpair {
namespace {

constexpr int kQuietZone = 4;

Error Errno(std::string_view what) { return Error::New(std::string(what) + ": " + std::strerror(errno)); }

void Append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  out->insert(out->end(), bytes, bytes + n);
}
void NoFlush(png_structp) {}
[[noreturn]] void Abort(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void NoWarning(png_structp, png_const_charp) {}

// The rows through libpng; a failure jumps back here from inside libpng, so nothing in this
// frame needs a destructor.
bool WriteRows(png_structp png, png_infop info, const std::vector<png_byte>& pixels, int size) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, pixels.data() + static_cast<std::size_t>(y) * size);
  png_write_end(png, info);
  return true;
}

}  // namespace

Result<Bytes> EncodeQRPNG(std::string_view payload) {
  const std::string text(payload);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                  QRcode_free);
  if (!code) return Fail(Errno("encode QR code"));
  const int modules = code->width + 2 * kQuietZone;
  const int scale = kQRImageSize / modules;
  if (scale < 1) return Fail(Error::New("encode QR code: payload too long for a 320-pixel image"));
  const int margin = (kQRImageSize - modules * scale) / 2;
  std::vector<png_byte> pixels(static_cast<std::size_t>(kQRImageSize) * kQRImageSize, 0xff);
  for (int my = 0; my < code->width; ++my) {
    for (int mx = 0; mx < code->width; ++mx) {
      if ((code->data[my * code->width + mx] & 1) == 0) continue;
      const int x0 = margin + (mx + kQuietZone) * scale, y0 = margin + (my + kQuietZone) * scale;
      for (int y = y0; y < y0 + scale; ++y) {
        std::memset(pixels.data() + static_cast<std::size_t>(y) * kQRImageSize + x0, 0, static_cast<std::size_t>(scale));
      }
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Abort, NoWarning);
  if (!png) return Fail(Error::New("encode QR PNG: out of memory"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Fail(Error::New("encode QR PNG: out of memory"));
  }
  Bytes out;
  png_set_write_fn(png, &out, Append, NoFlush);
  const bool ok = WriteRows(png, info, pixels, kQRImageSize);
  png_destroy_write_struct(&png, &info);
  if (!ok) return Fail(Error::New("encode QR PNG failed"));
  return out;
}

Status WritePrivateFile(const std::string& path, ByteView bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errno("open"));
  Status result = Ok();
  // A file that existed keeps its own mode through O_CREAT: make it owner-only before any byte.
  if (::fchmod(fd, 0600) != 0) result = Fail(Errno("chmod"));
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  while (result && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(Errno("write"));
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && result) result = Fail(Errno("close"));
  return result;
}

Status WriteQRPNG(const std::string& path, std::string_view payload) {
  Result<Bytes> png = EncodeQRPNG(payload);
  if (!png) return Fail(png.error());
  return WritePrivateFile(path, *png);
}

}  // namespace kiv::host::linkpair
