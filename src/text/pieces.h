// A long text written by appending and kept in pieces of bounded size: it never doubles or
// moves as it grows, and its reader copies it out while releasing it piece by piece.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvik::text {

// A finished text: its pieces in order and their total size in bytes.
struct TextPieces {
  std::vector<std::string> pieces;
  std::size_t size = 0;

  // Copies the text to `out`, which has room for `size` bytes, releasing each piece once it is
  // copied. The pieces go last to first, so that memory freed at the top of the heap can be
  // given back while the copy grows: the text is not held twice in full.
  void move_into(char* out) &&;

  // The text as one string; a text of one piece is moved, not copied.
  std::string join() &&;
};

// A writer appends to `current()`, a plain string, and calls `close_if_full()` after each
// append: a full piece joins the finished ones and writing goes on in a fresh one.
class PieceWriter {
 public:
  // A piece is closed once it holds this many bytes. The first piece grows as a string does,
  // so a short text costs no more than a string; the later ones start with room for a third
  // more, so that the append that fills one seldom moves it.
  static constexpr std::size_t PIECE_BYTES = 192 * 1024;

  std::string& current() { return current_; }

  // Bytes written so far, in closed pieces and the current one.
  std::size_t size() const { return closed_bytes_ + current_.size(); }

  void close_if_full() {
    if (current_.size() >= PIECE_BYTES) close_piece();
  }

  TextPieces finish() &&;

 private:
  void close_piece();

  std::vector<std::string> closed_;
  std::size_t closed_bytes_ = 0;
  std::string current_;
};

}  // namespace tarvik::text
