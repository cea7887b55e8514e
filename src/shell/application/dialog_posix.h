// The GTK3 message box: a GtkMessageDialog whose kind follows the box's icon flags, with Yes and
// No for a question (No preselected when asked) and OK otherwise, run modally on the UI thread.
#pragma once

#include <memory>

#include "shell/application/dialog.h"

namespace kiv::shell::application {

// The factory a program gives MessageDialog.
MessageDialog::ImplFactory GtkMessageDialogs();

}  // namespace kiv::shell::application
