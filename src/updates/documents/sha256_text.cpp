/*
 * Holds a hash either as 32 decoded bytes, marked by a null other_, or as a pointer to its own
 * heap copy of any other text, with the shared kEmpty standing for the empty text. The constructor
 * tries Decode and falls back to Keep. Copies duplicate the heap text, moves hand it over, and
 * Drop frees it. View and Hex spell the bytes in lower-case hex, so a right hash reads back
 * exactly as given.
 */
#include "updates/documents/sha256_text.h"

#include <ostream>
#include <utility>

namespace zm {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The value of a lower-case hexadecimal digit, or -1: upper case is not a digit of a SHA-256.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Fills digest when text is a right hash.
bool Decode(std::string_view text, Sha256Text::Digest& digest) {
  if (text.size() != Sha256Text::kLength) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = DigitValue(text[2 * i]);
    const int low = DigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // Two digits make one byte: "a3" gives 10 << 4 | 3, which is 0xA3.
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

const std::string Sha256Text::kEmpty;

Sha256Text::Sha256Text(std::string_view text) {
  if (text.empty()) return;
  other_ = Decode(text, digest_) ? nullptr : Keep(text);
  // Decode may have filled some bytes before it met a bad digit, so they are cleared to keep Bytes
  // all zero for any other text.
  if (other_ != nullptr) digest_ = {};
}

Sha256Text Sha256Text::Of(const Digest& digest) {
  Sha256Text hash;
  hash.digest_ = digest;
  hash.other_ = nullptr;
  return hash;
}

const std::string* Sha256Text::Keep(std::string_view text) {
  return text.empty() ? &kEmpty : new std::string(text);
}

void Sha256Text::Drop() {
  // Only a heap copy is deleted. Leaving kEmpty makes the value the empty text, never a null that
  // would read as a hash.
  if (other_ != nullptr && other_ != &kEmpty) delete other_;
  other_ = &kEmpty;
}

Sha256Text::Sha256Text(const Sha256Text& other)
    : digest_(other.digest_), other_(other.other_ == nullptr ? nullptr : Keep(*other.other_)) {}

Sha256Text& Sha256Text::operator=(const Sha256Text& other) {
  if (this != &other) {
    // The copy is made before Drop, so a failing allocation leaves this value unchanged.
    const std::string* kept = other.other_ == nullptr ? nullptr : Keep(*other.other_);
    Drop();
    digest_ = other.digest_;
    other_ = kept;
  }
  return *this;
}

Sha256Text::Sha256Text(Sha256Text&& other) noexcept : digest_(other.digest_), other_(other.other_) {
  // The source becomes the empty text, so its destructor cannot delete the pointer that is now
  // owned here.
  other.other_ = &kEmpty;
  other.digest_ = {};
}

Sha256Text& Sha256Text::operator=(Sha256Text&& other) noexcept {
  if (this != &other) {
    Drop();
    digest_ = other.digest_;
    other_ = std::exchange(other.other_, &kEmpty);
    other.digest_ = {};
  }
  return *this;
}

Sha256Text::~Sha256Text() { Drop(); }

std::string_view Sha256Text::View(Room& room) const {
  if (other_ != nullptr) return *other_;
  for (std::size_t i = 0; i < digest_.size(); ++i) {
    room[2 * i] = kDigits[digest_[i] >> 4];
    room[2 * i + 1] = kDigits[digest_[i] & 0xF];
  }
  return std::string_view(room.data(), room.size());
}

std::string Sha256Text::Hex() const {
  Room room;
  return std::string(View(room));
}

bool Sha256Text::operator==(const Sha256Text& other) const {
  if (IsSha256() != other.IsSha256()) return false;
  return IsSha256() ? digest_ == other.digest_ : *other_ == *other.other_;
}

std::strong_ordering Sha256Text::operator<=>(const Sha256Text& other) const {
  if (IsSha256() != other.IsSha256()) return IsSha256() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (IsSha256()) return digest_ <=> other.digest_;
  return *other_ <=> *other.other_;
}

bool Sha256Text::operator==(std::string_view text) const {
  if (!IsSha256()) return *other_ == text;
  Digest digest;
  // Decode accepts lower case only, so an upper-case spelling of the same hash compares unequal.
  return Decode(text, digest) && digest == digest_;
}

std::ostream& operator<<(std::ostream& out, const Sha256Text& hash) {
  Sha256Text::Room room;
  return out << hash.View(room);
}

}  // namespace zm
