// Whether one edge between two consecutive activation records is legal: server edges, local
// edges, a local supersede against the server record it names, and the record edge check that
// decides which steps between two server records are admissible at all. Pure functions.
#pragma once

#include <cstdint>

#include "base/error/error.h"
#include "p2p/ruzozaractivationv1/contract.h"

namespace kiv::p2p::ruzozaractivationv1 {

// The admission context of a server edge.
struct ServerTransitionOptions {
  std::uint64_t WriterGeneration = 0;  // every admitted server write must carry it
  bool Authoritative = false;          // admits supersedes and, with AllowCommit, commits
  bool AllowWrites = false;            // admits begin, refresh, supersede and commit
  bool AllowCommit = false;            // admits pending -> activated
  const Value* AckRequest = nullptr;   // the ack request an acknowledgment edge must answer
};

Status ValidateServerTransition(const Value& previous, const Value& next, const ServerTransitionOptions& options);
Status ValidateLocalTransition(const Value& previous, const Value& next);
Status ValidateLocalSupersede(const Value& previous, const Value& next, const Value& server);
Status ValidateServerRecordEdge(const Value& previous, std::uint64_t fence_floor, std::uint64_t writer_floor,
                                const Value& next);

}  // namespace kiv::p2p::ruzozaractivationv1
