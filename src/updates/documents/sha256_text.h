// The SHA-256 member of a file entry: a text that is right when it is 64 lower-case hexadecimal
// digits. A release holds one for every file, and its lists are held whole in memory, so a right
// one is kept as the 32 bytes it spells instead of a 64-character string on the heap. Any other
// text (a document may hold anything there until the shape rules refuse it) is kept as it stands,
// so every text reads, compares and writes back as it was given.
//
// A value: copies are independent, and any number of threads may read one that nobody changes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace zm {

class Sha256Text {
 public:
  static constexpr std::size_t kLength = 64;
  using Digest = std::array<uint8_t, kLength / 2>;
  // Room for the text of a right hash, for View.
  using Room = std::array<char, kLength>;

  // The empty text.
  Sha256Text() = default;
  // Implicit: the member is a text, and a text is what builds it.
  Sha256Text(std::string_view text);  // NOLINT(google-explicit-constructor)
  Sha256Text(const std::string& text) : Sha256Text(std::string_view(text)) {}  // NOLINT
  Sha256Text(const char* text) : Sha256Text(std::string_view(text)) {}         // NOLINT
  // The hash of these bytes.
  static Sha256Text Of(const Digest& digest);

  Sha256Text(const Sha256Text& other);
  Sha256Text& operator=(const Sha256Text& other);
  Sha256Text(Sha256Text&& other) noexcept;
  Sha256Text& operator=(Sha256Text&& other) noexcept;
  ~Sha256Text();

  // 64 lower-case hexadecimal digits.
  bool IsSha256() const { return other_ == nullptr; }
  bool empty() const { return other_ != nullptr && other_->empty(); }
  // The bytes of a right hash; all zero for any other text.
  const Digest& Bytes() const { return digest_; }

  // The text.
  std::string Hex() const;
  // The text without a copy on the heap: written into room for a right hash, else the kept
  // text. The view lives as long as both room and this value stay as they are.
  std::string_view View(Room& room) const;

  bool operator==(const Sha256Text& other) const;
  bool operator==(std::string_view text) const;
  // Exact matches for the texts that would otherwise reach both overloads above.
  bool operator==(const std::string& text) const { return *this == std::string_view(text); }
  bool operator==(const char* text) const { return *this == std::string_view(text); }
  bool operator==(const Digest& digest) const { return IsSha256() && digest_ == digest; }
  // An order to sort by: every hash, by its bytes, before every other text, by its characters.
  std::strong_ordering operator<=>(const Sha256Text& other) const;

 private:
  // The text, when it is not a right hash; never null for such a text, so that a right hash is
  // told by a null pointer alone.
  static const std::string* Keep(std::string_view text);
  void Drop();

  Digest digest_{};
  const std::string* other_ = &kEmpty;
  static const std::string kEmpty;
};

// The text, for test output and log lines.
std::ostream& operator<<(std::ostream& out, const Sha256Text& hash);

}  // namespace zm
