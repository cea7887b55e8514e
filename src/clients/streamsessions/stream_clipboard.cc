#include "clients/streamsessions/stream_clipboard.h"

#include <string>
#include <thread>

#include "clients/clipboard/broker.h"
#include "clients/sessions/manager.h"

namespace kiv::clients::streamsessions {

const Error& ErrStaleClipboardAuthority() {
  static const Error e = Error::New("stale clipboard authority");
  return e;
}

std::shared_ptr<kivsession::TextClipboard> streamTextClipboard(desktopstate::Runtime& runtime, const Context& ctx,
                                                              const desktopstate::sessionMeta& record,
                                                              std::uint64_t generation, EndpointAdmit admit) {
  if (!runtime.streamClipboard || !admit) return nullptr;
  auto native = std::static_pointer_cast<clipboard::Native>(runtime.streamClipboard->native_clipboard);
  auto policy = std::static_pointer_cast<clipboard::Policy>(runtime.streamClipboard->policy);
  if (!native || !policy || (!policy->ToRemote && !policy->ToLocal)) return nullptr;

  const std::shared_ptr<desktopstate::Document> document = record.document;
  const std::string document_id = document ? document->ID : std::string();
  const std::uint64_t document_epoch = document ? document->Epoch : 0;
  sessions::Owner owner{document_id, document_epoch, [document] { return document && document->Current(); }};
  sessions::Manager* manager = runtime.Sessions.get();
  const std::string session_id = record.id;
  const Context open = ctx;
  kivsession::ClipboardCommit authorize = [open, admit, manager, owner, session_id,
                                           generation](const std::function<Status()>& commit) -> Status {
    if (open.Done()) return Fail(ErrStaleClipboardAuthority());
    return admit([&]() -> Status {
      if (open.Done()) return Fail(ErrStaleClipboardAuthority());
      if (manager == nullptr) return Fail(ErrStaleClipboardAuthority());
      return manager->WithGeneration(owner, session_id, generation, commit);
    });
  };
  std::shared_ptr<kivsession::TextClipboard> board = kivsession::TextClipboard::NewTextClipboard(
      native.get(), &SystemClock(), document_id, document_epoch, *policy, std::move(authorize),
      clipboard::Authority{session_id, generation, 0});
  if (!board) return nullptr;
  // The expiry task holds the native clipboard as long as the clipboard may use it.
  std::thread([open, board, native] {
    while (open.Sleep(kClipboardExpiry)) board->Expire();
    board->Destroy();
  }).detach();
  return board;
}

}  // namespace kiv::clients::streamsessions
