// Every limit that the program applies to outside input, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fitloom::limits {

// Largest accepted request body (20 MiB).
inline constexpr std::size_t kMaxContentLength = 20971520;

// Deepest nesting of a JSON request body; deeper bodies read as unparsable.
inline constexpr int kMaxJsonDepth = 256;

// Largest decoded picture, in pixels (width x height).
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

// Largest body fetched from a remote picture address.
inline constexpr std::size_t kMaxFetchBytes = std::size_t{50} << 20;

// Largest answer body read from a service API (JSON answers are small).
inline constexpr std::size_t kMaxApiAnswerBytes = std::size_t{16} << 20;

// Longest file name (in bytes) that a saved picture gets from the wished
// name; leaves room below the file system's 255 for a "_<n>" candidate suffix.
inline constexpr std::size_t kMaxSavedNameBytes = 200;

// Numbered candidates tried for a saved picture before the save gives up.
inline constexpr unsigned kMaxSaveCandidates = 100'000;

// Free space that the data folder's disk needs before a task is sent to the
// image service: room for the task's record and the copy of its picture. A
// task that the service accepts (and bills) but that cannot be recorded here
// could never be followed to its picture.
inline constexpr std::uint64_t kRoomForATask = std::uint64_t{1} << 20;

// Connections the server keeps open at most (fewer when the descriptor limit
// leaves less room than kReservedDescriptors above it). At the cap the
// longest idle kept-alive connection is closed to make room; with none idle,
// the new connection is closed.
inline constexpr std::size_t kMaxOpenConnections = 512;
inline constexpr std::size_t kReservedDescriptors = 128;

// Seconds a request may take to arrive, from its first byte to the last byte
// of its body; a connection whose request trickles in longer is closed.
inline constexpr int kRequestArrivalSeconds = 30;

// Longest side of a stored picture.
inline constexpr int kMaxStoredSide = 1024;

// Memory that the pictures being decoded at one time may take together, by
// their estimated decode memory (pictures/decode_budget): a quarter of the
// physical memory, at most 1.5 GiB. A picture whose estimate alone exceeds it
// is refused. The environment variable FITLOOM_DECODE_BUDGET_MIB sets another
// budget, in MiB (for small machines and the tests).
inline constexpr unsigned kDecodeBudgetShareOfMemory = 4;
inline constexpr std::uint64_t kMaxDecodeBudgetBytes = 1536ull * 1024u * 1024u;

// Pictures decoded at one time, at most: one per processor core (each also
// has the library's worker threads); the decode budget may allow fewer.
// Computed at start from the machine (pictures/decode_budget).

// Longest part of a refused value that an error message quotes back, in
// bytes (cut before a UTF-8 sequence, then "…"): the messages go into the
// log, which a long value repeated would otherwise rotate away.
inline constexpr std::size_t kMaxQuotedValueBytes = 64;

// Longest search text `q` of the list routes, in characters (code points).
inline constexpr std::size_t kMaxSearchChars = 200;

// The widths of the thumbnails that /uploads/<folder>/<file>?w=N makes.
inline constexpr int kThumbnailWidths[] = {256, 512};

}  // namespace fitloom::limits
