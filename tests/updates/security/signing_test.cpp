/*
 * Tests that Signing::Verify accepts a signature only when the key id, the algorithm name, the
 * base64 text, the 64-byte signature and the 32-byte key all match exactly and the Ed25519
 * equation holds under strict encoding rules. Each published vector is first rebuilt from its seed
 * with libsodium, so a mistyped row fails before any verdict is judged. Table-driven cases then
 * break one field of a good signature file at a time, and the flipping test alters single bits of
 * the message and the signature. The StrictnessTest fixture uses libsodium's point and scalar
 * primitives to build signatures that satisfy the bare equation but carry an unreduced S, a
 * small-order or non-canonical key, or a non-canonical R, and expects each one to be refused. The
 * built-in key table is checked to trust one key, which is not the test key.
 */
#include "updates/security/signing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "support/test_signing.h"

namespace zm {
namespace {

// Decodes a hex string into bytes and fails the current test without aborting it when libsodium
// rejects the text or the decoded length is not half the text's length. For "af82" the buffer
// holds 3 bytes, 2 are written, and the result is cut to those 2.
Bytes FromHex(std::string_view hex) {
  Bytes out(hex.size() / 2 + 1);  // never empty: libsodium takes no null buffer
  std::size_t length = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
      length != hex.size() / 2)
    ADD_FAILURE() << "bad hex in a test vector";
  // Drops the spare byte; an empty text gives an empty vector, which the first vector's empty
  // message needs.
  out.resize(length);
  return out;
}

// Builds a signature file with the lower-case algorithm name that the tests expect Verify to
// accept, and by default the key id that every table in these tests registers.
SignatureFile Signed(std::string sig, std::string key = "zm-release-1") {
  return SignatureFile(std::move(key), "ed25519", std::move(sig));
}

// The message signed in most tests, passed through AsBytes as its raw characters, so each
// character is one byte that the flipping test alters.
const std::string kChannel = R"({"serial": 7, "release": "1.2.3"})";

TEST(SigningTest, VerifiesRfc8032Vectors) {
  struct Case {
    const char* name;
    const char* seed;
    const char* publicKey;
    std::string message;
    const char* signature;
  };
  // Each row pairs a seed with the public key it yields, a message in hex, and the 64-byte
  // signature expected for that message.
  const std::vector<Case> cases = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
       "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
       "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
       "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
       "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
       "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
       "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
       "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
       "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
       "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
       "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
       "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
       "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
       "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
       "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
       "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
       "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
       "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
       "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
       "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
       "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
       "c60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
  };
  for (const Case& c : cases) {
    // Labels any failure inside the loop with the row's name.
    SCOPED_TRACE(c.name);
    Bytes publicKey = FromHex(c.publicKey);
    Bytes message = FromHex(c.message);
    Bytes signature = FromHex(c.signature);
    // Only genuine 64-byte signatures reach Verify here; wrong lengths are covered by the
    // malformed-file test.
    ASSERT_EQ(signature.size(), 64u);

    // The seed must give the vector's key and, signing deterministically, its signature: a
    // mistyped digit anywhere in the row shows here rather than as a puzzling verdict below.
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    // libsodium's secret key holds the seed followed by the public key, and Ed25519 signing is
    // deterministic, so signing again must reproduce the row's signature byte for byte.
    crypto_sign_seed_keypair(derived.data(), secret.data(), FromHex(c.seed).data());
    ASSERT_EQ(Bytes(derived.begin(), derived.end()), publicKey);
    std::array<uint8_t, crypto_sign_BYTES> resigned{};
    crypto_sign_detached(resigned.data(), nullptr, message.data(), message.size(), secret.data());
    ASSERT_EQ(Bytes(resigned.begin(), resigned.end()), signature);

    // A fresh table that trusts only this row's key, under the id that Signed names.
    ReleaseKeys keys({{"zm-release-1", publicKey}});
    EXPECT_TRUE(Signing::Verify(message, Signed(test::ToBase64(signature)), keys));
    // Appending one zero byte must break the signature, even though the signed message is a prefix
    // of the new one.
    message.push_back(0);
    EXPECT_FALSE(Signing::Verify(message, Signed(test::ToBase64(signature)), keys)) << "a longer message";
  }
}

TEST(SigningTest, RefusesMalformedSignatureFiles) {
  // One valid signature over kChannel from the test key; each row below breaks one part of the
  // file around it.
  const std::string good = test::SignWithTestKey(AsBytes(kChannel));
  // The decoded 64 bytes, used to build signatures that are one byte short or one byte long.
  Bytes raw = *Signing::DecodeBase64(good);
  struct Case {
    const char* intent;
    SignatureFile signature;
    bool expected;
  };
  // The padding row cuts the text at its first '=', so only a decoder that demands padding refuses
  // it. The line-break row splits the text after 40 characters, which a lenient decoder might skip
  // over.
  const std::vector<Case> cases = {
      {"the test publisher's signature", Signed(good), true},
      {"algorithm names compare case-sensitively", SignatureFile("zm-release-1", "Ed25519", good), false},
      {"no algorithm", SignatureFile("zm-release-1", std::nullopt, good), false},
      {"a key id not in the table", Signed(good, "zm-release-2"), false},
      {"key ids compare case-sensitively", Signed(good, "ZM-release-1"), false},
      {"no key id", SignatureFile(std::nullopt, "ed25519", good), false},
      {"no signature", SignatureFile("zm-release-1", "ed25519", std::nullopt), false},
      {"an empty signature", Signed(""), false},
      {"not base64", Signed("!" + good.substr(1)), false},
      {"base64 without its padding", Signed(good.substr(0, good.find('='))), false},
      {"base64 with a line break", Signed(good.substr(0, 40) + "\n" + good.substr(40)), false},
      {"63 bytes", Signed(test::ToBase64(ByteView(raw).first(63))), false},
      {"65 bytes", Signed(test::ToBase64([&] { Bytes b = raw; b.push_back(0); return b; }())), false},
  };
  // Every row verifies the same message against the test support's key table, so the signature
  // file is the only thing that changes.
  for (const Case& c : cases)
    EXPECT_EQ(Signing::Verify(AsBytes(kChannel), c.signature, test::TestReleaseKeys()), c.expected) << c.intent;
}

// The longer key begins with the 32 correct bytes, so reading only a key's first 32 bytes would
// wrongly accept it; both lengths must be refused.
TEST(SigningTest, RefusesKeysThatAreNot32Bytes) {
  const std::string sig = test::SignWithTestKey(AsBytes(kChannel));
  Bytes shorter(test::TestPublicKey().begin(), test::TestPublicKey().end() - 1);
  Bytes longer = test::TestPublicKey();
  longer.push_back(0);
  EXPECT_FALSE(Signing::Verify(AsBytes(kChannel), Signed(sig), ReleaseKeys({{"zm-release-1", shorter}})));
  EXPECT_FALSE(Signing::Verify(AsBytes(kChannel), Signed(sig), ReleaseKeys({{"zm-release-1", longer}})));
}

TEST(SigningTest, AnyFlippedByteFails) {
  const std::string sig = test::SignWithTestKey(AsBytes(kChannel));
  for (std::size_t i = 0; i < kChannel.size(); ++i) {
    std::string changed = kChannel;
    // XOR with 0x01 keeps each character printable: '7' (0x37) becomes '6' (0x36).
    changed[i] ^= 0x01;
    EXPECT_FALSE(Signing::Verify(AsBytes(changed), Signed(sig), test::TestReleaseKeys())) << "message byte " << i;
  }
  Bytes raw = *Signing::DecodeBase64(sig);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    Bytes changed = raw;
    // Flips each byte's top bit; in the last byte this lifts S to at least 2^255, far above any
    // reduced scalar.
    changed[i] ^= 0x80;
    EXPECT_FALSE(Signing::Verify(AsBytes(kChannel), Signed(test::ToBase64(changed)), test::TestReleaseKeys()))
        << "signature byte " << i;
  }
}

// The built-in table must hold exactly one 32-byte key under zm-release-1, different from the test
// key, so a build signed with the test key never verifies against it. The last check expects
// BuiltIn to return the same object on every call.
TEST(SigningTest, TheTestKeyIsNotTrustedByTheBuiltInTable) {
  const ReleaseKeys& builtIn = ReleaseKeys::BuiltIn();
  ASSERT_EQ(builtIn.Entries().size(), 1u);
  const Bytes* key = builtIn.Find("zm-release-1");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_NE(*key, test::TestPublicKey());
  EXPECT_FALSE(Signing::Verify(AsBytes(kChannel), Signed(test::SignWithTestKey(AsBytes(kChannel))), builtIn));
  EXPECT_EQ(&builtIn, &ReleaseKeys::BuiltIn());
}

// Signatures that satisfy the bare verification equation [S]B = R + [H(R,A,M)]A, and so pass a
// lax verifier, but break the encoding rules that make a signature unique.
class StrictnessTest : public testing::Test {
 protected:
  using Point = std::array<uint8_t, 32>;
  using Scalar = std::array<uint8_t, 32>;

  // Reduces a 64-byte little-endian number modulo the group order L into a 32-byte scalar.
  static Scalar Reduce64(const std::array<uint8_t, 64>& wide) {
    Scalar out{};
    crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
    return out;
  }

  // H(R || A || M) mod L.
  static Scalar Challenge(const Point& r, const Point& a, ByteView message) {
    // Hashes R, then A, then the message, the order the verification equation uses; any other
    // order gives a different H and the forged cases below would not hold.
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, r.data(), r.size());
    crypto_hash_sha512_update(&state, a.data(), a.size());
    crypto_hash_sha512_update(&state, message.data(), message.size());
    std::array<uint8_t, 64> digest{};
    crypto_hash_sha512_final(&state, digest.data());
    return Reduce64(digest);
  }

  // Lays out a signature as R's 32 bytes followed by S's 32 bytes.
  static Bytes Join(const Point& r, const Scalar& s) {
    Bytes sig(r.begin(), r.end());
    sig.insert(sig.end(), s.begin(), s.end());
    return sig;
  }

  // A signature by any key A whose R is [r]B and S is r: valid whenever [H]A is the identity.
  static Bytes IdentityKeySignature() {
    Scalar r{};
    // A random scalar already below L, so S is canonical and only the key can make this signature
    // suspect.
    crypto_core_ed25519_scalar_random(r.data());
    Point big{};
    // The noclamp multiply uses r exactly as given; clamping would change r, and R would then no
    // longer equal [S]B.
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(big.data(), r.data()), 0);
    return Join(big, r);
  }

  // Verifies kChannel against a table holding only the given key, so each strictness case varies
  // only the key bytes and the signature.
  bool VerifyWith(const Bytes& sig, const Bytes& key) {
    return Signing::Verify(AsBytes(kChannel), Signed(test::ToBase64(sig)), ReleaseKeys({{"zm-release-1", key}}));
  }

  // The identity point's encoding: y = 1 in little-endian with the sign bit clear.
  static constexpr Point kIdentity = {1};
  // y = p + 1: the identity again, written without reducing y modulo p.
  static constexpr Point kIdentityNonCanonical = {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
};

// Adding L to S leaves [S]B unchanged, so the bare equation still holds, but S is no longer below
// L and must be refused.
TEST_F(StrictnessTest, RefusesSWithTheGroupOrderAdded) {
  Bytes sig = *Signing::DecodeBase64(test::SignWithTestKey(AsBytes(kChannel)));
  // Verify first accepts the untouched signature, so the refusal at the end can only come from the
  // changed S.
  ASSERT_TRUE(VerifyWith(sig, test::TestPublicKey()));
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const Scalar order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  Scalar s{}, raised{};
  std::copy(sig.begin() + 32, sig.end(), s.begin());
  // Little-endian byte addition with carry. S is below L, which is below 2^253, so the sum stays
  // below 2^254 and no carry leaves the top byte, as the assertion confirms.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += s[i] + order[i];
    raised[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  ASSERT_EQ(carry, 0u);
  Point sB{}, raisedB{};
  // These assertions show in the test itself that a lax verifier would accept the changed
  // signature, so the case really probes the range rule.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sB.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(raisedB.data(), raised.data()), 0);
  ASSERT_EQ(raisedB, sB) << "[S + L]B must equal [S]B for the lax equation to hold";
  std::copy(raised.begin(), raised.end(), sig.begin() + 32);
  EXPECT_FALSE(VerifyWith(sig, test::TestPublicKey()));
}

TEST_F(StrictnessTest, RefusesSmallOrderAndNonCanonicalKeys) {
  // With A the identity, [H]A vanishes and S = r satisfies the equation for every message.
  Bytes sig = IdentityKeySignature();
  // kIdentity has small order, so [H]A vanishes for any H and the equation holds whatever message
  // is signed.
  EXPECT_FALSE(VerifyWith(sig, Bytes(kIdentity.begin(), kIdentity.end()))) << "small-order key";
  // The same point in its unreduced encoding must be refused too, not just the canonical one.
  EXPECT_FALSE(VerifyWith(sig, Bytes(kIdentityNonCanonical.begin(), kIdentityNonCanonical.end())))
      << "non-canonical key";
}

TEST_F(StrictnessTest, RefusesANonCanonicalR) {
  // R is the identity written with y = p + 1, so the equation asks only [S]B = [H]A: S = H·a,
  // with a the test key's secret scalar.
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
  const Bytes& seed = test::TestSeed();
  // Derives the key pair from the test seed and confirms that the seed belongs to the test public
  // key.
  crypto_sign_seed_keypair(publicKey.data(), secret.data(), seed.data());
  ASSERT_EQ(Bytes(publicKey.begin(), publicKey.end()), test::TestPublicKey());
  std::array<uint8_t, 64> expanded{};
  // Rebuilds the secret scalar a from the SHA-512 of the seed: the low three bits are cleared, the
  // top bit is cleared and the bit below it is set, as Ed25519 key expansion does.
  crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  // Zeroing the upper 32 bytes, the nonce prefix, leaves only the clamped half, so Reduce64
  // returns it modulo L.
  std::fill(expanded.begin() + 32, expanded.end(), 0);
  Scalar a = Reduce64(expanded);
  Point big{};
  // [a]B must give back the public key, which shows the rebuilt scalar is the one the key was made
  // from.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big.data(), a.data()), 0);
  ASSERT_EQ(Bytes(big.begin(), big.end()), test::TestPublicKey());

  // H is computed over the non-canonical R's own bytes, as a verifier would hash them.
  Scalar h = Challenge(kIdentityNonCanonical, publicKey, AsBytes(kChannel));
  Scalar s{};
  // S = H·a mod L.
  crypto_core_ed25519_scalar_mul(s.data(), h.data(), a.data());
  Point left{}, right{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(left.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(right.data(), h.data(), publicKey.data()), 0);
  // A lax verifier would therefore accept this signature, because R contributes only the identity.
  ASSERT_EQ(left, right) << "[S]B must equal [H]A for the lax equation to hold";
  // Only R's encoding is left to make Verify refuse this signature.
  EXPECT_FALSE(VerifyWith(Join(kIdentityNonCanonical, s), test::TestPublicKey()));
}

}  // namespace
}  // namespace zm
