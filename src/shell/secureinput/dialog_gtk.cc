#include "shell/secureinput/dialog_gtk.h"

#include <gtk/gtk.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/secret/secret.h"
#include "shell/secureinput/keyfile.h"

namespace kiv::shell::secureinput {

namespace psi = platform::secureinput;

namespace {

uintptr_t Handle(void* p) { return reinterpret_cast<uintptr_t>(p); }

// Live owner windows, read from any thread.
std::mutex& OwnersMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::set<uintptr_t>& Owners() {
  static auto* owners = new std::set<uintptr_t>();
  return *owners;
}

void OnOwnerDestroy(GtkWidget* widget, gpointer) {
  {
    std::lock_guard lock(OwnersMu());
    Owners().erase(Handle(widget));
  }
  CancelOwner(Handle(widget));
}

// What a running dialog's handlers touch, on the UI thread.
struct DialogUi {
  SecureDialog* state = nullptr;
  std::string kind;
  GtkWidget* window = nullptr;
  GtkWidget* prompt = nullptr;
  GtkWidget* secret = nullptr;
  GtkWidget* confirm = nullptr;
};

// The dialogs and choosers a posted close or accept reaches (UI thread).
std::map<uintptr_t, DialogUi*>& Dialogs() {
  static auto* dialogs = new std::map<uintptr_t, DialogUi*>();
  return *dialogs;
}
std::set<uintptr_t>& Pickers() {
  static auto* pickers = new std::set<uintptr_t>();
  return *pickers;
}

constexpr int kAccept = 1, kCancel = 2, kManual = 1003;

void WipeControls(DialogUi& ui) {
  // The entry's buffer overwrites the text it drops.
  if (ui.secret != nullptr) gtk_entry_set_text(GTK_ENTRY(ui.secret), "");
  if (ui.confirm != nullptr) gtk_entry_set_text(GTK_ENTRY(ui.confirm), "");
}

void ShowValidation(DialogUi& ui, const std::string& text, GtkWidget* focus) {
  gtk_label_set_text(GTK_LABEL(ui.prompt), text.c_str());
  gtk_widget_grab_focus(focus);
}

// The close request: what the close box, Alt+F4 and a posted close do.
void CloseRequest(DialogUi& ui) {
  WipeControls(ui);
  SecureDialog& d = *ui.state;
  if (d.wasCancelled()) {
    d.reply.Clear();
  } else if (d.reply.WhollyEmpty()) {
    d.reply = CancelledReply();
  }
  gtk_widget_destroy(ui.window);
}

void Accept(DialogUi& ui);

// As a message posted to the window: runs on a later turn of the UI loop, and only while the
// window is there.
void PostToDialog(uintptr_t window, bool accept) {
  struct Post {
    uintptr_t window;
    bool accept;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* post = static_cast<Post*>(data);
        if (auto it = Dialogs().find(post->window); it != Dialogs().end()) {
          if (post->accept) {
            Accept(*it->second);
          } else {
            CloseRequest(*it->second);
          }
        } else if (!post->accept && Pickers().contains(post->window)) {
          gtk_dialog_response(GTK_DIALOG(reinterpret_cast<GtkWidget*>(post->window)), GTK_RESPONSE_DELETE_EVENT);
        }
        return G_SOURCE_REMOVE;
      },
      new Post{window, accept}, +[](gpointer data) { delete static_cast<Post*>(data); });
}

// The key file chooser, owned by the dialog: the path, none when closed without a file.
std::optional<std::string> ChooseKeyFile(DialogUi& ui) {
  GtkWidget* chooser = gtk_file_chooser_dialog_new(std::string(psi::kChooserTitle).c_str(), GTK_WINDOW(ui.window), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                   "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  g_object_ref_sink(chooser);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(chooser), TRUE);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
  Pickers().insert(Handle(chooser));
  ui.state->setPicker(Handle(chooser));
  int response = gtk_dialog_run(GTK_DIALOG(chooser));
  ui.state->clearPicker();
  Pickers().erase(Handle(chooser));
  char* name = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)) : nullptr;
  if (!gtk_widget_in_destruction(chooser)) gtk_widget_destroy(chooser);
  g_object_unref(chooser);
  if (name == nullptr) return std::nullopt;
  std::string path(name);
  std::memset(name, 0, std::strlen(name));
  g_free(name);
  return path;
}

void FailureStep(DialogUi& ui) {
  ui.state->reply = FailureReply();
  (void)ui.state->requestClose();
}

void Accept(DialogUi& ui) {
  SecureDialog& d = *ui.state;
  if (d.wasCancelled()) {
    (void)d.requestCancel();
    return;
  }
  if (d.acceptCommitted) return;
  if (psi::IsConsentKind(ui.kind)) {
    d.acceptCommitted = true;
    d.reply = ConsentReply();
    (void)d.requestClose();
    return;
  }
  auto limits = psi::KindLimits(ui.kind);
  const bool ssh = ui.kind == psi::kSshKeyCreate;
  auto entry = limits ? psi::ReadEntry(gtk_entry_get_text(GTK_ENTRY(ui.secret)), *limits) : std::nullopt;
  if (!entry) {
    if (ssh) {
      FailureStep(ui);
    } else {
      ShowValidation(ui, psi::SecureEntryValidation(ui.kind, psi::SecureLocale()), ui.secret);
    }
    return;
  }
  if (ui.kind == psi::kVaultCreate) {
    auto confirmation = psi::ReadEntry(gtk_entry_get_text(GTK_ENTRY(ui.confirm)), psi::kConfirmationLimits);
    if (!confirmation || *confirmation != *entry) {
      Wipe(*entry);
      if (confirmation) Wipe(*confirmation);
      gtk_entry_set_text(GTK_ENTRY(ui.confirm), "");
      ShowValidation(ui, psi::SecureConfirmationValidation(psi::SecureLocale()), ui.confirm);
      return;
    }
    Wipe(*confirmation);
  }
  if (!ssh) {
    d.acceptCommitted = true;
    d.reply.result.Secret = std::move(*entry);
    (void)d.requestClose();
    return;
  }
  auto path = ChooseKeyFile(ui);
  if (!path || d.wasCancelled() || d.isDone()) {
    Wipe(*entry);
    if (path) Wipe(*path);
    (void)d.requestCancel();
    return;
  }
  auto key = ReadKeyFile(*path);
  Wipe(*path);
  if (key && !d.wasCancelled() && !d.isDone()) {
    d.acceptCommitted = true;
    d.reply.result.Secret = std::move(*entry);
    d.reply.result.PrivateKey = std::move(*key);
    (void)d.requestClose();
    return;
  }
  Wipe(*entry);
  if (key) Wipe(*key);
  FailureStep(ui);
}

void OnResponse(GtkDialog*, int response, gpointer data) {
  auto& ui = *static_cast<DialogUi*>(data);
  SecureDialog& d = *ui.state;
  switch (response) {
    case kAccept: Accept(ui); break;
    case kCancel: (void)d.requestCancel(); break;
    case kManual:
      if (!psi::IsConsentKind(ui.kind)) break;
      if (d.wasCancelled()) {
        (void)d.requestCancel();
        break;
      }
      d.acceptCommitted = true;
      d.reply = ManualReply();
      (void)d.requestClose();
      break;
    default: break;
  }
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  CloseRequest(*static_cast<DialogUi*>(data));
  return TRUE;
}

void OnDestroy(GtkWidget* widget, gpointer data) {
  auto& ui = *static_cast<DialogUi*>(data);
  WipeControls(ui);
  Dialogs().erase(Handle(widget));
  ui.state->markDone();
}

gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  (void)static_cast<DialogUi*>(data)->state->requestCancel();
  return TRUE;
}

void OnEntryActivate(GtkEntry*, gpointer data) { PostToDialog(Handle(static_cast<DialogUi*>(data)->window), true); }

GtkWidget* AddLabel(GtkBox* box, const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(box, label, FALSE, FALSE, 0);
  return label;
}

GtkWidget* AddEntry(GtkBox* box, DialogUi& ui, int limit) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_max_length(GTK_ENTRY(entry), limit);
  g_signal_connect(entry, "activate", G_CALLBACK(OnEntryActivate), &ui);
  gtk_box_pack_start(box, entry, FALSE, FALSE, 0);
  return entry;
}

void CreateControls(DialogUi& ui) {
  const std::string locale = psi::SecureLocale();
  psi::DialogCopy copy = psi::DialogTexts(ui.kind, locale);
  GtkBox* box = GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(ui.window)));
  gtk_box_set_spacing(box, 6);
  gtk_container_set_border_width(GTK_CONTAINER(ui.window), 12);
  ui.prompt = AddLabel(box, copy.prompt);
  GtkDialog* dialog = GTK_DIALOG(ui.window);
  if (psi::IsConsentKind(ui.kind)) {
    gtk_dialog_add_button(dialog, copy.accept.c_str(), kAccept);
    gtk_dialog_add_button(dialog, std::string(psi::kManualButton).c_str(), kManual);
    gtk_dialog_add_button(dialog, copy.cancel.c_str(), kCancel);
    gtk_dialog_set_default_response(dialog, kCancel);
    return;
  }
  auto limits = psi::KindLimits(ui.kind);
  AddLabel(box, copy.label);
  ui.secret = AddEntry(box, ui, limits->limit);
  if (ui.kind == psi::kVaultCreate) {
    AddLabel(box, std::string(psi::kConfirmLabel));
    ui.confirm = AddEntry(box, ui, psi::kConfirmationLimits.limit);
  }
  gtk_dialog_add_button(dialog, copy.accept.c_str(), kAccept);
  gtk_dialog_add_button(dialog, copy.cancel.c_str(), kCancel);
  gtk_dialog_set_default_response(dialog, kAccept);
}

}  // namespace

void ObserveOwnerWindow(GtkWindow* window) {
  if (window == nullptr) return;
  {
    std::lock_guard lock(OwnersMu());
    if (!Owners().insert(Handle(window)).second) return;
  }
  g_signal_connect(window, "destroy", G_CALLBACK(OnOwnerDestroy), nullptr);
}

bool OwnerInCurrentProcess(uintptr_t window) {
  std::lock_guard lock(OwnersMu());
  return window != 0 && Owners().contains(window);
}

bool OwnerOnCurrentThread(uintptr_t window) {
  return OwnerInCurrentProcess(window) && g_main_context_is_owner(g_main_context_default()) != FALSE;
}

bool PostClose(uintptr_t window) {
  if (window == 0) return false;
  PostToDialog(window, false);
  return true;
}

int DialogHeight(std::string_view kind) { return psi::IsConsentKind(kind) ? 290 : kind == psi::kVaultCreate ? 255 : 190; }

DialogRect OwnedDialogBounds(DialogRect owner, int width, int height) {
  const int ow = owner.right - owner.left, oh = owner.bottom - owner.top;
  if (width < 1 || height < 1 || ow < width || oh < height) return {};
  DialogRect r;
  r.left = owner.left + (ow - width) / 2;
  r.top = owner.top + (oh - height) / 2;
  r.right = r.left + width;
  r.bottom = r.top + height;
  return r;
}

NativeReply ShowSecureDialog(SecureDialog& state) {
  const uintptr_t owner = state.owner();
  if (owner == 0 || !OwnerOnCurrentThread(owner) || state.wasCancelled()) return CancelledReply();
  auto* owner_widget = reinterpret_cast<GtkWidget*>(owner);
  g_object_ref(owner_widget);
  const bool disabled_here = gtk_widget_get_sensitive(owner_widget) != FALSE;
  if (disabled_here) gtk_widget_set_sensitive(owner_widget, FALSE);
  struct Restore {
    GtkWidget* owner;
    bool disabled_here;
    ~Restore() {
      if (disabled_here && OwnerInCurrentProcess(Handle(owner)) && !gtk_widget_in_destruction(owner)) gtk_widget_set_sensitive(owner, TRUE);
      g_object_unref(owner);
    }
  } restore{owner_widget, disabled_here};

  const std::string kind = state.request().Kind;
  const int height = DialogHeight(kind);
  DialogRect frame;
  if (GdkWindow* gdk = gtk_widget_get_window(owner_widget); gdk != nullptr && gtk_widget_get_realized(owner_widget)) {
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    frame = {r.x, r.y, r.x + r.width, r.y + r.height};
  }
  DialogRect bounds = OwnedDialogBounds(frame, kDialogWidth, height);
  if (bounds == DialogRect{}) return FailureReply();

  DialogUi ui;
  ui.state = &state;
  ui.kind = kind;
  ui.window = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(ui.window);
  gtk_window_set_title(window, psi::DialogTitle(kind, psi::SecureLocale()).c_str());
  gtk_window_set_transient_for(window, GTK_WINDOW(owner_widget));
  gtk_window_set_destroy_with_parent(window, TRUE);
  gtk_window_set_default_size(window, kDialogWidth, height);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  Dialogs()[Handle(ui.window)] = &ui;
  g_signal_connect(ui.window, "destroy", G_CALLBACK(OnDestroy), &ui);
  g_signal_connect(ui.window, "delete-event", G_CALLBACK(OnDelete), &ui);
  g_signal_connect(ui.window, "key-press-event", G_CALLBACK(OnKey), &ui);
  g_signal_connect(ui.window, "response", G_CALLBACK(OnResponse), &ui);
  if (!state.setWindow(Handle(ui.window)) || state.wasCancelled()) {
    gtk_widget_destroy(ui.window);
    return CancelledReply();
  }
  CreateControls(ui);
  gtk_window_move(window, bounds.left, bounds.top);
  gtk_widget_show_all(ui.window);
  gtk_window_present(window);
  gtk_widget_grab_focus(ui.secret != nullptr ? ui.secret : gtk_dialog_get_widget_for_response(GTK_DIALOG(ui.window), kCancel));

  const auto& presented = state.request().OwnerPresented;
  const bool told = gtk_widget_get_visible(ui.window) && !state.wasCancelled() && presented;
  if (told) presented(true);
  bool owner_gone_asked = false;
  while (!state.isDone()) {
    g_main_context_iteration(nullptr, TRUE);
    if (!owner_gone_asked && !OwnerInCurrentProcess(owner)) {
      owner_gone_asked = true;
      (void)state.requestCancel();
    }
  }
  if (told) presented(false);
  return state.completeResult();
}

std::unique_ptr<SecureInput> NewGtkSecureInput(std::function<void(std::function<void()>)> schedule) {
  PresentationDriver driver;
  driver.schedule = std::move(schedule);
  driver.show = ShowSecureDialog;
  driver.ownerIsLive = OwnerInCurrentProcess;
  driver.ownerOnThread = OwnerOnCurrentThread;
  driver.postClose = PostClose;
  return std::make_unique<SecureInput>(std::move(driver));
}

}  // namespace kiv::shell::secureinput
