// The text a filter has received and not consumed yet, together with what earlier calls
// learnt about it, kept true by the only three ways it changes: append, consume and clear.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/parsing/token_search.h"
#include "tarvik/text/utf8.h"

namespace tarvik::parsing {

// Contract with the handlers. The text path hands a handler the whole held text (or, before
// a special token, its front up to the token). What a handler leaves unconsumed stays at the
// front of the held text, unchanged, so the text it is handed next time begins with the
// unconsumed text of its last call, followed by the bytes appended since, for as long as the
// same block goes on: a handler may remember how far it has scanned what it left. (When it
// consumed everything, a fast path of the engine may emit appended text without it; what it
// is handed then still begins with what it left, which was nothing.) That ends when the held
// text is cleared (a stop, a finishing call) or a special token ends the block; `block()`
// changes at each of those, so a handler that keeps a position can tell that it no longer
// applies.
//
// Consuming moves an offset rather than erasing the front, so handing over text token by
// token costs time linear in the text; the dead front is dropped once it outweighs the rest.
class HeldText {
 public:
  std::string_view text() const { return std::string_view(data_).substr(begin_); }
  std::size_t size() const { return data_.size() - begin_; }
  bool empty() const { return begin_ == data_.size(); }

  // Most pieces come one by one and nothing is consumed in between: the check is kept inline
  // and the appending out of it.
  void append(std::string_view piece) {
    if (!piece.empty()) append_bytes(piece);
  }

  // Drops the first `n` bytes (at most the whole text); the facts below move with the text.
  void consume(std::size_t n) {
    n = std::min(n, size());
    if (n == 0) return;
    drop_repaired();
    begin_ += n;
    offset_ += n;
    // The scan stays valid unless the bytes dropped reach into a key in progress.
    if (n <= scan_.position - scan_.depth) {
      scan_.position -= n;
    } else {
      scan_ = {};
    }
    valid_utf8_ = valid_utf8_ > n ? valid_utf8_ - n : 0;
    // A cut inside a character leaves no known-valid front.
    if (valid_utf8_ > 0 && text::is_continuation_byte(data_[begin_])) valid_utf8_ = 0;
    held_space_ = 0;
    if (begin_ == data_.size()) {
      data_.clear();
      begin_ = 0;
      scan_ = {};
      valid_utf8_ = 0;
    }
  }

  // While nothing is held: `n` bytes of the stream went out without being held (a piece
  // emitted as it came), so the next byte appended has a stream offset `n` further on.
  void skip(std::size_t n) { offset_ += n; }

  // Drops everything: the block the text belonged to is over.
  void clear() {
    drop_repaired();
    offset_ += size();
    data_.clear();
    begin_ = 0;
    scan_ = {};
    valid_utf8_ = 0;
    held_space_ = 0;
    forget_answer_prefixes();
    ++block_;
  }

  // The block the held text belongs to ended (a special token): what is still held is not
  // handed to the same handler again.
  void end_block() {
    forget_answer_prefixes();
    ++block_;
  }
  std::uint64_t block() const { return block_; }

  // How far the token search has read the text, and the key prefix in progress at that point:
  // the search resumes there. Bytes before scan_from() begin no key, not even one that more
  // text could complete.
  const TokenScan& scan() const { return scan_; }
  void set_scan(const TokenScan& scan) { scan_ = scan; }
  std::size_t scan_from() const { return scan_.position - scan_.depth; }
  // All of the text was searched and no key is in progress at its end.
  void mark_scanned() { scan_ = {size(), 0, 0}; }

  // The stream offset of the first held byte: the bytes fed before it. Bytes leave only at the
  // front, so a stream offset names the same byte for as long as it is held.
  std::size_t stream_offset() const { return offset_; }

  // Leading bytes known to be valid UTF-8 ending on a character boundary.
  std::size_t valid_utf8() const { return std::min(valid_utf8_, size()); }
  void set_valid_utf8(std::size_t n) { valid_utf8_ = n; }

  // A copy of the held text's first bytes in which bytes that are not UTF-8 are replaced (each
  // maximal invalid sequence by U+FFFD), kept while the held text stays, so that held text is
  // repaired once rather than on every call. repair(n) makes it the repaired reading of the
  // first `n` held bytes, decoding only what it did not cover yet; false when it covers more
  // than that already (the caller repairs those bytes itself). Its bytes have positions of
  // their own, repaired_origin() for its first, which only grow and never meet stream offsets.
  bool repair(std::size_t n) {
    if (n < repaired_in_) return false;
    const std::string_view t = text().substr(0, n);
    repaired_.resize(repaired_closed_);
    std::size_t pos = repaired_in_;
    while (pos < t.size()) {
      const std::size_t run = text::valid_utf8_prefix(t.substr(pos));
      repaired_.append(t.substr(pos, run));
      pos += run;
      if (pos == t.size()) break;
      const auto len = static_cast<std::size_t>(-text::sequence_length_at(t, pos));
      if (pos + len >= t.size()) break;  // more text may change how the last bytes read
      repaired_.append("\xEF\xBF\xBD");
      pos += len;
    }
    repaired_in_ = pos;
    repaired_closed_ = repaired_.size();
    if (pos < t.size()) repaired_.append(text::decode_lossy(t.substr(pos)));  // a few bytes at most
    repaired_end_ = std::max(repaired_end_, repaired_origin_ + repaired_.size());
    return true;
  }
  std::string_view repaired() const { return repaired_; }
  std::size_t repaired_origin() const { return REPAIRED_BASE + repaired_origin_; }

  // Leading bytes that are whitespace the right trim held back on the last call, which is
  // all of the text that call left: the next call need not check or trim them again. Any
  // consume or clear forgets it.
  std::size_t held_space() const { return std::min(held_space_, size()); }
  void set_held_space(std::size_t n) { held_space_ = n; }

  // Answer prefixes read as text inside an answer while chunking held the text: the text
  // through each of them is handed over, one after another, by the next call that hands text
  // over, and the search goes on from where it stopped. A key found after them by a call that
  // held the text waits for that call as well (`waiting_key`). Kept as stream offsets, so
  // consuming leaves them true.
  void note_answer_prefix(std::size_t end) { prefix_ends_.push_back(offset_ + end); }
  bool holds_answer_prefix() const { return prefix_taken_ < prefix_ends_.size(); }
  // The end of the first answer prefix not handed over yet, in the held text; then the next.
  std::size_t next_answer_prefix_end() const { return prefix_ends_[prefix_taken_] - offset_; }
  void take_answer_prefix() {
    if (++prefix_taken_ == prefix_ends_.size()) {
      prefix_ends_.clear();
      prefix_taken_ = 0;
    }
  }
  void note_waiting_key(std::size_t position, std::size_t entry) {
    waiting_key_at_ = offset_ + position;
    waiting_entry_ = entry;
  }
  bool has_waiting_key() const { return waiting_key_at_ != NONE; }
  // The key found after the held answer prefixes: its position in the held text and entry.
  std::size_t waiting_key_position() const { return waiting_key_at_ - offset_; }
  std::size_t waiting_key_entry() const { return waiting_entry_; }
  void forget_waiting_key() { waiting_key_at_ = NONE; }

  // Chunking: feeding calls that reached the text path with text held since it last handed
  // text over. True when this call should keep the text for now.
  bool hold_for_chunking(std::size_t chunk_size) {
    ++chunk_calls_;
    return chunk_size >= 2 && chunk_calls_ < chunk_size;
  }
  void reset_chunking() { chunk_calls_ = 0; }

  // The text path handed the held text to a handler, which dealt with its first `consumed`
  // bytes and held back `trailing_space` bytes of whitespace at its end.
  void handed_over(std::size_t consumed, std::size_t trailing_space) {
    consume(consumed);
    held_space_ = !empty() && size() == trailing_space ? size() : 0;
    chunk_calls_ = 0;
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  std::string data_;
  std::size_t begin_ = 0;
  std::size_t offset_ = 0;
  TokenScan scan_;
  std::size_t valid_utf8_ = 0;
  std::size_t held_space_ = 0;
  std::size_t chunk_calls_ = 0;
  std::uint64_t block_ = 0;
  // Stream offsets of the ends of the answer prefixes held for chunking, the first
  // `prefix_taken_` of them handed over already; of the key waiting after them, or NONE.
  std::vector<std::size_t> prefix_ends_;
  std::size_t prefix_taken_ = 0;
  std::size_t waiting_key_at_ = NONE;
  std::size_t waiting_entry_ = 0;

  // Positions of repaired copies begin here, above any stream offset.
  static constexpr std::size_t REPAIRED_BASE = NONE / 2 + 1;
  std::string repaired_;
  std::size_t repaired_closed_ = 0;  // bytes of the copy that more text cannot change
  std::size_t repaired_in_ = 0;      // held bytes they stand for
  std::size_t repaired_origin_ = 0;
  std::size_t repaired_end_ = 0;  // past the last position any copy had

  void append_bytes(std::string_view piece) {
    // Keep the dead front below the live text: amortised, each byte is moved at most once
    // per doubling.
    if (begin_ > 0 && begin_ >= size()) {
      data_.erase(0, begin_);
      begin_ = 0;
    }
    data_.append(piece);
  }

  void drop_repaired() {
    if (repaired_in_ == 0 && repaired_.empty()) return;
    repaired_.clear();
    repaired_closed_ = 0;
    repaired_in_ = 0;
    repaired_origin_ = repaired_end_ + 1;
  }

  void forget_answer_prefixes() {
    prefix_ends_.clear();
    prefix_taken_ = 0;
    waiting_key_at_ = NONE;
  }
};

}  // namespace tarvik::parsing
