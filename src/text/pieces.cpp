// Closing and reading out the pieces of a long text.
#include "tarvik/text/pieces.h"

#include <cstring>
#include <utility>

namespace tarvik::text {

void TextPieces::move_into(char* out) && {
  std::size_t end = size;
  while (!pieces.empty()) {
    std::string& last = pieces.back();
    // Back to front, each piece ends where the following one began: pieces of 3 and 5 bytes (size
    // 8) go to out+3, then out+0.
    end -= last.size();
    if (!last.empty()) std::memcpy(out + end, last.data(), last.size());
    pieces.pop_back();
  }
  size = 0;
}

std::string TextPieces::join() && {
  // A single piece is moved out whole, keeping its buffer instead of copying it.
  if (pieces.size() == 1) {
    std::string whole = std::move(pieces.front());
    pieces.clear();
    size = 0;
    return whole;
  }
  std::string whole(size, '\0');
  std::move(*this).move_into(whole.data());
  return whole;
}

void PieceWriter::close_piece() {
  closed_bytes_ += current_.size();
  closed_.push_back(std::move(current_));
  // A moved-from string is in an unspecified state, so it is reset before its room is reserved.
  current_ = std::string();
  current_.reserve(PIECE_BYTES + PIECE_BYTES / 3);
}

TextPieces PieceWriter::finish() && {
  TextPieces text;
  text.size = size();
  text.pieces = std::move(closed_);
  // An empty current piece is dropped unless it would be the only one, so a finished text always
  // has at least one piece.
  if (!current_.empty() || text.pieces.empty()) text.pieces.push_back(std::move(current_));
  closed_bytes_ = 0;
  return text;
}

}  // namespace tarvik::text
