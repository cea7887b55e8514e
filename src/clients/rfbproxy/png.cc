#include "clients/rfbproxy/png.h"

#include <png.h>

#include <csetjmp>

#include "base/secret/secret.h"
#include "clients/rfbproxy/errors.h"

namespace kiv::clients::rfbproxy {
namespace {

// The output of one encoding: the buffer, the most it may hold and the caller's context.
struct boundedPNG {
  Bytes buffer;
  std::size_t limit = 0;
  const Context* ctx = nullptr;
  std::optional<Error> failure;
};

void Write(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<boundedPNG*>(png_get_io_ptr(png));
  if (out->ctx->Done()) {
    out->failure = out->ctx->Err();
    png_error(png, "cancelled");
  }
  if (n > out->limit - out->buffer.size()) {
    out->failure = ErrFramebufferBudgetExhausted();
    png_error(png, "over the limit");
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  out->buffer.insert(out->buffer.end(), bytes, bytes + n);
}

void Flush(png_structp) {}

[[noreturn]] void Abort(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }

void Warn(png_structp, png_const_charp) {}

// The rows through libpng. Nothing here needs a destructor: a failure jumps back to the
// setjmp below from inside libpng.
bool Rows(png_structp png, png_infop info, const std::byte* rgba, int w, int h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  for (int y = 0; y < h; y++) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(rgba + static_cast<std::size_t>(y) * stride));
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

KIV_DEFINE_SENTINEL(ErrScreenshotEncoding, "vnc screenshot encoding failed")

Result<Bytes> EncodePNG(const Context& ctx, std::span<const std::byte> rgba, int w, int h, std::size_t limit) {
  if (w <= 0 || h <= 0 || rgba.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
    return Fail(ErrScreenshotEncoding());
  }
  if (ctx.Done()) return Fail(*ctx.Err());
  boundedPNG out;
  out.buffer.reserve(limit);
  out.limit = limit;
  out.ctx = &ctx;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Abort, Warn);
  if (!png) return Fail(ErrScreenshotEncoding());
  png_infop info = png_create_info_struct(png);
  bool encoded = false;
  if (info) {
    png_set_write_fn(png, &out, Write, Flush);
    encoded = Rows(png, info, rgba.data(), w, h);
  }
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!encoded) {
    Wipe(out.buffer);
    return Fail(out.failure ? *out.failure : ErrScreenshotEncoding());
  }
  return std::move(out.buffer);
}

}  // namespace kiv::clients::rfbproxy
