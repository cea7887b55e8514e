#include "shell/application/platform_posix.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/application/app.h"

namespace kiv::shell::application {

Result<std::unique_ptr<GtkPlatformApp>> GtkPlatformApp::New(MainThreadDispatch& dispatch) {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  if (fd < 0) return Fail(Error::New(std::string("eventfd: ") + std::strerror(errno)));
  return std::unique_ptr<GtkPlatformApp>(new GtkPlatformApp(dispatch, fd));
}

GtkPlatformApp::GtkPlatformApp(MainThreadDispatch& dispatch, int fd) : dispatch_(dispatch), ui_thread_(std::this_thread::get_id()), fd_(fd) {
  source_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&GtkPlatformApp::OnWakeup), this);
}

GtkPlatformApp::~GtkPlatformApp() {
  if (source_ != 0) g_source_remove(source_);
  close(fd_);
}

int GtkPlatformApp::OnWakeup(int, unsigned, void* self) {
  auto* app = static_cast<GtkPlatformApp*>(self);
  if (app->TakeInvokeCallback()) app->dispatch_.invokeCallback();
  return G_SOURCE_CONTINUE;
}

void GtkPlatformApp::PostInvokeCallback() {
  uint64_t one = 1;
  // The counter only fails to take a count when it is near 2^64; the table still holds the
  // operation, and the next wake-up runs it.
  (void)!write(fd_, &one, sizeof one);
}

bool GtkPlatformApp::TakeInvokeCallback() {
  uint64_t count = 0;
  return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

int GtkPlatformApp::runMainLoop() {
  gtk_main();
  return quit_code_.load();
}

void GtkPlatformApp::postQuit(int code) {
  quit_code_.store(code);
  gtk_main_quit();
}

std::function<std::unique_ptr<platformApp>(App&)> GtkPlatform() {
  return [](App& app) -> std::unique_ptr<platformApp> {
    auto p = GtkPlatformApp::New(app.dispatch());
    if (!p) {
      app.handleError(p.error());
      return nullptr;
    }
    return std::move(*p);
  };
}

}  // namespace kiv::shell::application
