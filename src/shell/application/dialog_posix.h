// The GTK3 message box: a GtkMessageDialog whose kind follows the box's icon flags, with Yes and
// No for a question (No preselected when asked) and OK otherwise, run modally on the UI thread.
#pragma once

#include "shell/application/dialog.h"

typedef struct _GtkWidget GtkWidget;

namespace kiv::shell::application {

// The factory a program gives MessageDialog.
MessageDialog::ImplFactory GtkMessageDialogs();

// The factory a program gives its application's file dialogs, of the GTK3 file dialog: a
// GtkFileChooserDialog that opens files or folders or saves a file, with the request's folder
// (which must exist), name and filters; a name typed without an extension gets the default one.
// With an owner that has a window, it stands over that window, modal to it.
FileDialogFactory GtkFileDialogs();

// On the UI thread, before the toplevel `window` is realized: the window takes the X screen's own
// visual rather than the one GDK chose for OpenGL (on Xvfb another visual than the root's). A
// screenshot that reads the screen visual by visual (xwd -root) shows a window of that other
// visual black where it lies over another one, as a question over its program's page, with a
// compositor too. These windows draw nothing with OpenGL (the web view is never accelerated). A
// window given a visual of its own already (the alpha one for a frame and shadow it draws itself)
// keeps it.
void UseScreenVisual(GtkWidget* window);

// Closes the dialogs waiting for their answers, each as if the user closed it (UI thread).
void CloseShownDialogs();

}  // namespace kiv::shell::application
