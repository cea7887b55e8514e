// The GTK3 message box: a GtkMessageDialog whose kind follows the box's icon flags, with Yes and
// No for a question (No preselected when asked) and OK otherwise, run modally on the UI thread.
#pragma once

#include "shell/application/dialog.h"

namespace kiv::shell::application {

// The factory a program gives MessageDialog.
MessageDialog::ImplFactory GtkMessageDialogs();

// The factory a program gives its application's file dialogs, of the GTK3 file dialog: a
// GtkFileChooserDialog that opens files or folders or saves a file, with the request's folder
// (which must exist), name and filters; a name typed without an extension gets the default one.
// With an owner that has a window, it stands over that window, modal to it.
FileDialogFactory GtkFileDialogs();

// Closes the dialogs waiting for their answers, each as if the user closed it (UI thread).
void CloseShownDialogs();

}  // namespace kiv::shell::application
