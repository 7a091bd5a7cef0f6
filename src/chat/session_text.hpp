#pragma once
// The texts a save writes for a session (the file's pretty text and the
// row's compact body), made without serialising turns that an earlier save of
// the same session already wrote: a chat turn only adds turns at the end, and
// a long session would otherwise be serialised whole twice per turn.
#include <cstdint>
#include <string>

#include "chat/records.hpp"
#include "util/result.hpp"

namespace tq::chat {

// The turns of the session saved last, as text, and a fingerprint of the
// turns they were made from. Any change to those turns (an edit, a removal,
// a compression, another session) shows in the fingerprint, and their text
// is made again from the turns.
class SessionTextCache {
  public:
    // The same texts as json::write_texts_checked(session, ...) (either may
    // be null), with the same error on invalid UTF-8. The session's turns
    // must be loaded.
    Status write(const ChatSession& session, std::string* pretty, std::string* compact);

    // Forgets what it keeps (the memory of a long session's text).
    void clear();

    // How many turns the last write took from the cache (for tests).
    size_t reused_turns() const { return reused_; }

    // The fingerprint of the turns the kept text was made from.
    using Hash = TurnsHash;
    // Those of the last write: all of its session's turns.
    Hash turns_hash() const { return hash_; }

  private:
    std::string id_;
    size_t count_ = 0;
    Hash hash_;
    // Each turn's element of the turns array, separator included: pretty at
    // the file's indentation, compact.
    std::string pretty_;
    std::string compact_;
    size_t reused_ = 0;
};

// The fingerprint of a list of turns, taken turn by turn: what the cache
// above and the store compare to tell turns that only gained more at the end
// from turns changed otherwise.
class TurnsFingerprint {
  public:
    TurnsFingerprint() = default;
    // Goes on from the fingerprint of the turns before.
    explicit TurnsFingerprint(TurnsHash from) : a_(from.a), b_(from.b) {}
    void add(const ChatTurn& turn);
    SessionTextCache::Hash hash() const;

  private:
    uint64_t a_ = 0x243F6A8885A308D3ull;
    uint64_t b_ = 0x13198A2E03707344ull;
};

}  // namespace tq::chat
