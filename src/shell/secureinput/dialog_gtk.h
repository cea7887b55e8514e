// The GTK3 secure input window: a dialog owned by the caller's window, which is made insensitive
// while it is open, with a masked entry field (or the consent buttons) laid out for the
// request's kind, run in a loop of its own on the UI thread until the window is gone. What was
// typed is read straight from the field into bytes and the fields are emptied on every way out.
// For an SSH key the accept button opens a file chooser owned by the dialog and reads the file.
//
// Owner windows are the application's top-level windows as opaque handles (GtkWindow
// pointers). A window is a live owner from ObserveOwnerWindow until it is destroyed; its
// destruction cancels the requests it owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "shell/secureinput/front.h"

typedef struct _GtkWindow GtkWindow;

namespace kiv::shell::secureinput {

// UI thread: makes the window a live owner until its destruction, which cancels its requests.
void ObserveOwnerWindow(GtkWindow* window);
// Any thread: the window is a live owner.
bool OwnerInCurrentProcess(uintptr_t window);
// A live owner, and the calling thread runs the UI loop.
bool OwnerOnCurrentThread(uintptr_t window);
// Any thread: asks the dialog or chooser window to close on a later turn of the UI loop, as
// the user's close box would; true when the ask was queued.
bool PostClose(uintptr_t window);

// The presentation driver's dialog (UI thread).
NativeReply ShowSecureDialog(SecureDialog& dialog);

// The front over the GTK dialogs; `schedule` runs a step on the UI thread (the shell's
// InvokeAsync).
std::unique_ptr<SecureInput> NewGtkSecureInput(std::function<void(std::function<void()>)> schedule);

struct DialogRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const DialogRect&) const = default;
};
// Centres a width × height dialog on the owner's frame; the zero rectangle when the owner is
// narrower or lower than the dialog or the size is below 1.
DialogRect OwnedDialogBounds(DialogRect owner, int width, int height);
inline constexpr int kDialogWidth = 430;
int DialogHeight(std::string_view kind);

}  // namespace kiv::shell::secureinput
