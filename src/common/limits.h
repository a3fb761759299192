// Bounds on what another peer can make this host hold. Every peer is a stranger until proven
// otherwise: a host record, a reply or a datagram may be as large or as many as its sender
// likes, so each is checked against these before it is kept. README lists them.
#pragma once

#include <cstddef>

namespace common {

// A host record exchanged over "/share/sync", request body or reply, in bytes. A reply that
// goes past it is abandoned while it arrives; it is never read whole.
inline constexpr size_t kMaxSyncBodyBytes = size_t{64} << 20;

// A host's display name, in bytes: the longest a rename datagram can carry.
inline constexpr size_t kMaxNickBytes = 1439;

// Shares listed for one other host. A record with more is refused; a new-share datagram for a
// host at the limit is dropped (one that repeats a listed id replaces it).
inline constexpr size_t kMaxSharesPerHost = 10'000;

// Hosts in the registry, this one included. Storing one more drops the entry heard from least
// recently (never this host's own).
inline constexpr size_t kMaxHosts = 512;

// Bytes the registry holds for all other hosts together: each record's fields plus the text
// peers and phones are served it as. Past it the largest records go first (the least recently
// heard of equal ones), so a few senders of huge records only ever push out one another:
// a record of at most kRegistryHostShareBytes (its even share) is never dropped for bytes, and
// a record larger than the whole budget is not kept at all. This host's own record is not
// counted and never dropped.
inline constexpr size_t kMaxRegistryBytes = size_t{64} << 20;
inline constexpr size_t kRegistryHostShareBytes = kMaxRegistryBytes / kMaxHosts;  // 128 KiB

// Bytes of host records being received and parsed at once, over "/share/sync" in both
// directions (a parsed record costs about twice its text until it is filed). An exchange that
// finds too little left is refused at once, so memory does not grow with the number of
// senders; small records still pass beside a large one.
inline constexpr size_t kMaxRecordBytesInFlight = kMaxSyncBodyBytes;

// Shape of a JSON document from a peer, checked byte by byte before it is built in memory: a
// small document can otherwise cost many times its size once parsed (deep nesting, millions of
// empty values, one enormous token).
inline constexpr size_t kMaxJsonDepth = 16;
inline constexpr size_t kMaxJsonTokenBytes = size_t{64} << 10;
inline constexpr size_t kMaxJsonTokens = 262'144;

}  // namespace common
