// The contract check of a link document, taken from or given to a peer, before its typed decode:
// the raw stage (the operation's caps, the bounded scan, the number policy) parses it once, and
// the process registry's schema for the entry judges the value that parse gives. The link's
// codecs run it on every such document. Documents of the client's own families go through
// ValidateInboundBeforeDecode (inbound.h) instead, which adds provenance and the security shape.
#pragma once

#include <string>
#include <string_view>

namespace kiv::contract::boundary {

enum class DocumentCheckStage {
  kPassed,
  kRaw,     // the raw stage refused it; `code` says why
  kSchema,  // the entry's schema refused it, or the registry could not be built
};

struct DocumentCheck {
  DocumentCheckStage stage = DocumentCheckStage::kPassed;
  std::string code;  // the raw stage's code when it refused; empty otherwise
  bool Passed() const { return stage == DocumentCheckStage::kPassed; }
};

// `entry` is the entry's path as the contract set names it ("/contracts/client/entries/...");
// `operation` selects the raw stage's caps.
DocumentCheck CheckLinkDocument(std::string_view document, std::string_view entry, std::string_view operation);

}  // namespace kiv::contract::boundary
