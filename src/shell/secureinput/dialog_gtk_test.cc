// The secure input dialog in real windows, under an Xvfb of this test binary with openbox:
// xdotool types and presses keys as a user would, and the front's reply is what comes back.
// The GTK loop runs on the test's main thread, as a program's does; the request runs on a
// worker, and a driver thread acts once the dialog says it is on screen.
#include "shell/secureinput/dialog_gtk.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shell/webview/display_testing.h"

namespace kiv::shell::secureinput {
namespace {

namespace psi = platform::secureinput;

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new webview::TestDisplayEnvironment([] {
  // The file chooser keeps its settings in memory and reads local files only.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "C.UTF-8", 1);
}));
[[maybe_unused]] const bool kDeadlines = (webview::AddDeadlinePerTest(std::chrono::seconds(120)), true);

std::pair<std::string, int> Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return {out, ::pclose(pipe)};
}

// Runs a step on the UI loop, as the shell's asynchronous invoke does.
void Schedule(std::function<void()> f) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

const std::thread::id kUiThread = std::this_thread::get_id();

// Runs f on the UI loop and waits for it (at once when called there).
template <class T>
T OnUi(std::function<T()> f) {
  if (std::this_thread::get_id() == kUiThread) return f();
  std::promise<T> p;
  Schedule([&] { p.set_value(f()); });
  return p.get_future().get();
}

// The top-level window of that title, on the UI thread.
GtkWindow* Find(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr; t = t->next) {
    const char* got = gtk_window_get_title(GTK_WINDOW(t->data));
    if (got != nullptr && title == got && gtk_widget_get_visible(GTK_WIDGET(t->data))) found = GTK_WINDOW(t->data);
  }
  g_list_free(tops);
  return found;
}

void Collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
  out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k != nullptr; k = k->next) Collect(GTK_WIDGET(k->data), out);
    g_list_free(kids);
  }
}

// What a dialog shows: its first label's text and each entry's text length.
std::string Shows(const std::string& title) {
  return OnUi<std::string>([&] {
    GtkWindow* w = Find(title);
    if (w == nullptr) return std::string("no window");
    std::vector<GtkWidget*> all;
    Collect(GTK_WIDGET(w), all);
    std::string prompt, entries;
    for (GtkWidget* c : all) {
      if (prompt.empty() && GTK_IS_LABEL(c)) prompt = gtk_label_get_text(GTK_LABEL(c));
      if (GTK_IS_ENTRY(c)) entries += " entry " + std::to_string(gtk_entry_get_text_length(GTK_ENTRY(c))) + (gtk_widget_has_focus(c) ? " focused" : "");
    }
    return prompt + entries;
  });
}

// Waits on real time (openbox and xdotool act), at most 10 s, until the window of that title
// has the keyboard, asking the window manager for it meanwhile.
bool Activate(const std::string& title) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (OnUi<bool>([&] {
          GtkWindow* w = Find(title);
          return w != nullptr && gtk_window_is_active(w);
        })) {
      return true;
    }
    Output("xdotool search --onlyvisible --name '^" + title + "$' windowactivate 2>/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits on real time, at most `limit`, until the focused entry of that window holds `text`.
bool FocusedEntryHolds(const std::string& title, const std::string& text,
                       std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (OnUi<bool>([&] {
          GtkWindow* w = Find(title);
          GtkWidget* f = w != nullptr ? gtk_window_get_focus(w) : nullptr;
          return f != nullptr && GTK_IS_ENTRY(f) && text == gtk_entry_get_text(GTK_ENTRY(f));
        })) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Keys(const std::string& keys);

// Presses the keys, then waits on real time up to 1 s for the window to go, at most five times.
bool PressUntilGone(const std::string& title, const std::string& keys) {
  for (int i = 0; i < 5; ++i) {
    Keys(keys);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!OnUi<bool>([&] { return Find(title) != nullptr; })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

void Keys(const std::string& keys) { Output("xdotool key --delay 40 " + keys); }
void Type(const std::string& text) { Output("xdotool type --delay 30 '" + text + "'"); }

std::string Summary(const Result<SecureResult>& r) {
  if (!r) return "error " + r.error().Text();
  std::string s;
  if (r->Cancelled) s += "cancelled";
  if (r->Confirmed) s += "confirmed";
  if (r->ManualMode) s += "manual";
  if (!r->Secret.empty()) s += "secret " + std::string(reinterpret_cast<const char*>(r->Secret.data()), r->Secret.size());
  if (!r->PrivateKey.empty()) s += " key " + std::to_string(r->PrivateKey.size());
  return s.empty() ? "empty" : s;
}

struct Owner {
  GtkWidget* window = nullptr;
  uintptr_t handle() const { return reinterpret_cast<uintptr_t>(window); }
};

Owner MakeOwner(int width = 800, int height = 600) {
  Owner o = OnUi<Owner>([&] {
    Owner o;
    o.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(o.window), ("owner-" + std::to_string(::getpid())).c_str());
    gtk_window_set_default_size(GTK_WINDOW(o.window), width, height);
    gtk_window_set_resizable(GTK_WINDOW(o.window), FALSE);
    gtk_widget_set_size_request(o.window, width, height);
    gtk_widget_show_all(o.window);
    ObserveOwnerWindow(GTK_WINDOW(o.window));
    return o;
  });
  // A request is made for an owner on screen: wait until the window manager has framed it (its
  // frame is the client plus a title bar). The dialog is placed inside the owner's frame, and
  // while openbox is still reparenting a new window its frame reads 1x1, an owner too small.
  EXPECT_TRUE(webview::RunMainLoopUntil([&] {
    GdkWindow* gdk = gtk_widget_get_window(o.window);
    if (gdk == nullptr || !gtk_widget_get_mapped(o.window)) return false;
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return r.width >= width && r.height > height;
  }, std::chrono::seconds(20)));
  return o;
}

void DestroyOwner(Owner& o) {
  OnUi<bool>([&] {
    if (OwnerInCurrentProcess(o.handle())) gtk_widget_destroy(o.window);
    return true;
  });
}

// One request: the driver runs once the dialog is on screen and notes what it saw; the reply's
// summary comes last. The owner is left sensitive again at the end.
struct Outcome {
  std::vector<std::string> notes;
  std::string reply;
  std::vector<std::string> presented;
};

Outcome Request(SecureInput& front, const Context& ctx, const std::string& kind, Owner& owner,
            const std::function<void(std::vector<std::string>&)>& drive) {
  Outcome run;
  std::promise<void> shown;
  std::mutex mu;
  auto worker = std::async(std::launch::async, [&] {
    SecureRequest r;
    r.Kind = kind;
    r.Window = owner.handle();
    r.OwnerPresented = [&](bool on) {
      std::lock_guard lock(mu);
      run.presented.push_back(on ? "shown" : "ended");
      if (on) shown.set_value();
    };
    auto got = front.Request(ctx, r);
    std::string s = Summary(got);
    if (got) got->Clear();
    return s;
  });
  auto driver = std::async(std::launch::async, [&] {
    if (!drive) return;
    if (shown.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      run.notes.push_back("never shown");
      return;
    }
    run.notes.push_back(OnUi<bool>([&] { return gtk_widget_get_sensitive(owner.window) == FALSE; }) ? "owner insensitive" : "owner sensitive");
    drive(run.notes);
  });
  EXPECT_TRUE(webview::RunMainLoopUntil([&] {
    return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           driver.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  run.reply = worker.get();
  driver.get();
  if (OwnerInCurrentProcess(owner.handle()) && gtk_widget_get_sensitive(owner.window) == FALSE) run.notes.push_back("owner left insensitive");
  return run;
}

class SecureDialogWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::path(::testing::TempDir()) / ("secure-" + std::to_string(::getpid()))).lexically_normal().string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::unique_ptr<SecureInput> front_ = NewGtkSecureInput(Schedule);
};

TEST_F(SecureDialogWindow, KeysGiveTheSecretOrTheCancellation) {
  const std::string unlock = "Unlock local vault";
  struct Row {
    std::string what, kind, title;
    std::function<void(std::vector<std::string>&)> drive;
    std::vector<std::string> notes;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {"enter", "vault.unlock", unlock, [&](auto&) { Type("correct horse"); Keys("Return"); }, {}, "secret correct horse"},
      {"escape", "vault.unlock", unlock, [&](auto&) { Type("abc"); Keys("Escape"); }, {}, "cancelled"},
      {"alt+f4", "vault.unlock", unlock, [&](auto&) { Type("abc"); Keys("alt+F4"); }, {}, "cancelled"},
      {"empty refused, then accepted", "vault.unlock", unlock,
       [&](auto& notes) {
         Keys("Return");
         notes.push_back(Shows(unlock));
         Type("x");
         Keys("Return");
       },
       {"Enter a valid, non-empty passphrase. entry 0 focused"}, "secret x"},
      // The field takes 8 units at most: the ninth and tenth keys do nothing.
      {"vnc limit", "credential.vncPassword.create", "Store VNC password", [&](auto&) { Type("abcdefghij"); Keys("Return"); }, {}, "secret abcdefgh"},
      {"create: short, mismatch, match", "vault.create", "Create local encrypted vault",
       [&](auto& notes) {
         Type("elevenchars");
         Keys("Return");
         notes.push_back(Shows("Create local encrypted vault"));
         Keys("End");
         Type("!");
         Keys("Tab");
         Type("something-else");
         Keys("Return");
         notes.push_back(Shows("Create local encrypted vault"));
         Type("elevenchars!");
         Keys("Return");
       },
       {"Enter a valid passphrase of at least 12 UTF-8 bytes. entry 11 focused entry 0",
        "The passphrases do not match. Enter the confirmation again. entry 12 entry 0 focused"},
       "secret elevenchars!"},
      // The consent form starts on Cancel; the buttons before it are accept, then manual.
      {"consent cancel", "vault.auto.consent", "Automatic vault unlock", [&](auto&) { Keys("Return"); }, {}, "cancelled"},
      {"consent manual", "vault.auto.consent", "Automatic vault unlock", [&](auto&) { Keys("shift+Tab Return"); }, {}, "manual"},
      {"consent accept", "vault.dpapi.consent", "Automatic vault unlock", [&](auto&) { Keys("shift+Tab shift+Tab Return"); }, {}, "confirmed"},
  };
  Owner owner = MakeOwner();
  for (const Row& r : rows) {
    Outcome run = Request(*front_, Context::Background(), r.kind, owner, [&](std::vector<std::string>& notes) {
      if (!Activate(r.title)) notes.push_back("never active");
      r.drive(notes);
    });
    std::vector<std::string> want = {"owner insensitive"};
    want.insert(want.end(), r.notes.begin(), r.notes.end());
    EXPECT_EQ(run.notes, want) << r.what;
    EXPECT_EQ(run.reply, r.reply) << r.what;
    EXPECT_EQ(run.presented, (std::vector<std::string>{"shown", "ended"})) << r.what;
  }
  DestroyOwner(owner);
}

TEST_F(SecureDialogWindow, PortugueseLocaleGivesTheConnectionPasswordCopy) {
  ::setenv("LC_MESSAGES", "pt_BR.UTF-8", 1);
  Owner owner = MakeOwner();
  Outcome run = Request(*front_, Context::Background(), "credential.password.create", owner, [&](std::vector<std::string>& notes) {
    if (!Activate("Guardar palavra-passe")) notes.push_back("never active");
    Keys("Return");
    notes.push_back(Shows("Guardar palavra-passe"));
    Type("pw");
    Keys("Return");
  });
  ::unsetenv("LC_MESSAGES");
  EXPECT_EQ(run.notes, (std::vector<std::string>{"owner insensitive", "Introduza uma palavra-passe válida e não vazia. entry 0 focused"}));
  EXPECT_EQ(run.reply, "secret pw");
  DestroyOwner(owner);
}

// A window destroyed with no close asked for, the dialog's own or its owner's, accepted
// nothing: the caller gets the cancellation, never an empty secret.
TEST_F(SecureDialogWindow, DestroyingTheDialogOrItsOwnerGivesTheCancellation) {
  for (bool owner_goes : {false, true}) {
    Owner owner = MakeOwner();
    Outcome run = Request(*front_, Context::Background(), "credential.password.create", owner, [&](std::vector<std::string>&) {
      (void)Activate("Store password");
      Type("typed");
      OnUi<bool>([&] {
        if (owner_goes) {
          gtk_widget_destroy(owner.window);
        } else {
          gtk_widget_destroy(GTK_WIDGET(Find("Store password")));
        }
        return true;
      });
    });
    EXPECT_EQ(run.reply, "cancelled") << owner_goes;
    EXPECT_EQ(run.presented, (std::vector<std::string>{"shown", "ended"})) << owner_goes;
    EXPECT_EQ(OwnerInCurrentProcess(owner.handle()), !owner_goes);
    EXPECT_EQ(OnUi<bool>([] { return Find("Store password") != nullptr; }), false);
    DestroyOwner(owner);
  }
}

// The dialog gives back the owner's sensitivity only where it took it.
TEST_F(SecureDialogWindow, AnOwnerAlreadyInsensitiveStaysSo) {
  Owner owner = MakeOwner();
  gtk_widget_set_sensitive(owner.window, FALSE);
  Outcome run = Request(*front_, Context::Background(), "vault.unlock", owner, [&](std::vector<std::string>& notes) {
    if (!Activate("Unlock local vault")) notes.push_back("never active");
    Type("a");
    Keys("Return");
  });
  EXPECT_EQ(run.notes, (std::vector<std::string>{"owner insensitive", "owner left insensitive"}));
  EXPECT_EQ(run.reply, "secret a");
  DestroyOwner(owner);
}

TEST_F(SecureDialogWindow, AnOwnerSmallerThanTheDialogShowsNothing) {
  Owner owner = MakeOwner(400, 600);
  Outcome run = Request(*front_, Context::Background(), "vault.unlock", owner, nullptr);
  EXPECT_EQ(run.reply, "error NATIVE_SECURE_INPUT_FAILED");
  EXPECT_TRUE(run.presented.empty());
  EXPECT_TRUE(run.notes.empty());
  DestroyOwner(owner);
}

TEST_F(SecureDialogWindow, TheKeyFileIsChosenAndRead) {
  const std::string key = dir_ + "/id_test";
  std::ofstream(key) << std::string(777, 'k');
  std::filesystem::create_symlink(key, dir_ + "/link");
  const std::string title = "Import SSH private key", chooser = std::string(psi::kChooserTitle);
  auto choose = [&](const std::string& path) {
    return [&, path](std::vector<std::string>& notes) {
      if (!Activate(title)) notes.push_back("never active");
      Type("pp");
      Keys("Return");
      if (!Activate(chooser)) notes.push_back("no chooser");
      if (path.empty()) {
        Keys("Escape");
        return;
      }
      Keys("ctrl+l");
      // The location entry holds the whole path (its completion has settled) before Return. On a
      // loaded machine what is typed into it can come out mangled, however long one waits: only a
      // beginning of the path, or the path behind a piece of it ("/id_test/tmp/.../id_test"). As a
      // user would, the path is then typed again over what the entry holds, at most five times in
      // all (the later tries wait less long for the entry to settle).
      bool typed = false;
      for (int attempt = 0; attempt < 5 && !typed; ++attempt) {
        if (attempt > 0) {
          OnUi<bool>([&] {
            GtkWindow* w = Find(chooser);
            GtkWidget* f = w != nullptr ? gtk_window_get_focus(w) : nullptr;
            if (f == nullptr || !GTK_IS_ENTRY(f)) return true;
            std::fprintf(stderr, "typed again: the location entry held \"%s\"\n", gtk_entry_get_text(GTK_ENTRY(f)));
            gtk_entry_set_text(GTK_ENTRY(f), "");
            return true;
          });
        }
        Type(path);
        typed = FocusedEntryHolds(chooser, path, std::chrono::seconds(attempt == 0 ? 10 : 5));
      }
      if (!typed) notes.push_back("path not typed");
      // The first Return may only take the entry's completion: press until the chooser goes.
      if (!PressUntilGone(chooser, "Return")) notes.push_back("chooser stayed");
    };
  };
  struct Row {
    std::string what, path, reply;
  };
  Owner owner = MakeOwner();
  for (const Row& r : {Row{"plain file", key, "secret pp key 777"}, Row{"link", dir_ + "/link", "error NATIVE_SECURE_INPUT_FAILED"},
                       Row{"chooser closed", "", "cancelled"}}) {
    Outcome run = Request(*front_, Context::Background(), "credential.sshKey.create", owner, choose(r.path));
    EXPECT_EQ(run.notes, (std::vector<std::string>{"owner insensitive"})) << r.what;
    EXPECT_EQ(run.reply, r.reply) << r.what;
  }
  DestroyOwner(owner);
}

// The caller's context ending while the chooser is open closes the chooser and the dialog; the
// caller gets the context's error.
TEST_F(SecureDialogWindow, TheContextsEndClosesTheChooserAndTheDialog) {
  Owner owner = MakeOwner();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Outcome run = Request(*front_, ctx, "credential.sshKey.create", owner, [&, &cancel = cancel](std::vector<std::string>& notes) {
    if (!Activate("Import SSH private key")) notes.push_back("never active");
    Keys("Return");
    if (!Activate(std::string(psi::kChooserTitle))) notes.push_back("no chooser");
    cancel();
  });
  EXPECT_EQ(run.notes, (std::vector<std::string>{"owner insensitive"}));
  EXPECT_EQ(run.reply, "error context canceled");
  EXPECT_EQ(OnUi<bool>([] { return Find("Import SSH private key") != nullptr || Find(std::string(psi::kChooserTitle)) != nullptr; }), false);
  DestroyOwner(owner);
}

}  // namespace
}  // namespace kiv::shell::secureinput
