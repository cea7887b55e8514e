// The WebKitGTK 4.1 web view runtime: one WebKitWebView in a GtkWindow on X11.
//
// The product's documents are served from one private URI scheme, "dravo" (secure, CORS-enabled,
// display-isolated from pages of other schemes), whose requests reach the host as resource
// requests. Document scripts are user scripts of the top frame; page messages arrive over one
// script-message handler ("kivC3NativePost") registered in a script world of the bridge's own,
// so only the top frame's bridge (window.chrome.webview.postMessage and the global
// kivC3NativePost) reaches it, never a frame; the source is taken from the view, never from the
// page.
//
// Composition hosting stands on GTK: the view's area is an overlay whose main child holds a
// windowed view; the composition device, the window's one target (that overlay, topmost) and
// visuals (a fixed layer each, over the overlay's content, through which the pointer passes to
// the window) are objects of the runtime, and a composition-hosted view sits in the layer it is
// rooted in, at its bounds. A commit redraws the target; its fence is the next frame GTK paints
// after it (waited for at most 5 s: a window off the screen paints none). Mouse input sent to
// the composition reaches the view as GDK events at the point given in the view's own area. No
// page here reports non-client regions, so hit tests are never ready.
//
// The developer-tools protocol does not exist here; a stand-in answers the part of it the
// window shell's request cancellation uses, for the page's own target only, over the private
// scheme's requests: Network.requestWillBeSent for each; with Fetch.enable, Fetch.requestPaused
// for each whose address matches a pattern, held until Fetch.continueRequest (whose headers then
// stand for the page's) or Fetch.disable; Network.loadingFinished once it is answered, and
// Network.loadingFailed when the runtime ends it with a load error itself, which it does for the
// requests a replaced top document leaves unanswered (the view abandoned them; WebKit tells a
// scheme handler nothing of a load it stops), with Runtime.executionContextDestroyed for that
// document; Runtime.addBinding and Page.addScriptToEvaluateOnNewDocument as page scripts of the
// top frame (a binding's calls arrive as Runtime.bindingCalled, through the bridge's own world),
// and their removals. Other methods complete with E_NOTIMPL; a call for another session is
// refused at once. The developer-tools window does not exist (E_NOTIMPL).
#pragma once

#include <cstddef>
#include <memory>

#include "shell/webview/runtime.h"

namespace kiv::shell::webview {

inline constexpr const char* kPrivateScheme = "dravo";
inline constexpr const char* kProductOrigin = "dravo://localhost/";
inline constexpr const char* kMessageHandlerName = "kivC3NativePost";

// The default GLib main context as a MessageLoop whose waits are timed on `clock`.
std::unique_ptr<MessageLoop> NewGLibMessageLoop(Clock& clock);
// Asks the UI thread's loop to quit with `exit_code`, from any thread: a start-up pump waiting
// in it ends at once with the quit, which stays pending for the loop (and any later pump).
void QuitGLibPumps(int exit_code);
// Drops a pending quit once the loop it was for has ended.
void ClearGLibPumpQuit();

// The most a read of a scheme request's body takes from WebKit's stream at once.
inline constexpr size_t kSchemeBodyChunk = 64 * 1024;
// A scheme request's body over `g_input_stream` (a GInputStream*, taken over), which only the
// thread running the default GLib main context touches: a read from another thread is an
// asynchronous read of at most kSchemeBodyChunk bytes started there, which the reader waits for
// (a release meanwhile fails it); a read on that thread takes only what the stream has now and
// answers kEPending, having read nothing, when it has nothing yet. The stream is let go there
// too (directly when released there, else through an idle source).
std::shared_ptr<RuntimeStream> NewSchemeBodyStream(void* g_input_stream);
// On the thread of the default GLib main context while it waits outside the loop (for room in a
// queue that the readers' tasks drain): does the reads that wait for it now, except one of a
// stream that has nothing to give yet, which its loop does later; true when it did any.
bool RunWaitingSchemeBodyReads();
// Marks the UI thread's loop as ended (true: the reads waiting for it fail at once, and so do
// later ones) or as running again (false: reads wait for it again, as they do at first).
void SetSchemeBodyLoopEnded(bool ended);

// `gtk_window` is the GtkWindow* the view goes into; GTK must be initialised, and everything runs
// on the thread that runs the GLib main loop. The runtime's loop times its waits on `clock`.
std::unique_ptr<WebRuntime> NewWebKitRuntime(void* gtk_window, Clock& clock = SystemClock());
// Ends every commit fence of a runtime that NewWebKitRuntime made (a waiter returns at once, its
// commit unpainted), as its destruction does; later commits are refused. On the UI thread, before
// a retained composition target is closed ahead of the runtime's end. Does nothing to another
// runtime.
void EndCompositionFences(WebRuntime& runtime);

// As above, with the view's area added to `container` (a GtkBox of the window, say, that also
// holds a menu bar), where it takes all the room left.
std::unique_ptr<WebRuntime> NewWebKitRuntime(void* gtk_window, void* container, Clock& clock);

}  // namespace kiv::shell::webview
