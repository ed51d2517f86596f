// Base64: the RFC 4648 vectors both ways, and the strict decoder's refusals.
#include "apoio.hpp"
#include "update/base64.hpp"

using namespace kelvora;

TEST(Base64, VetoresDaRfc4648) {
  const std::pair<const char*, const char*> vetores[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, texto] : vetores) {
    EXPECT_EQ(codificar_base64(bytes), texto) << bytes;
    EXPECT_EQ(decodificar_base64(texto).value(), bytes) << texto;
  }
  // Bytes that need every symbol of the alphabet, NUL included.
  std::string todos;
  for (int i = 0; i < 256; ++i) todos.push_back(static_cast<char>(i));
  // Bytes 00 01 02 form the bits 000000 000000 000100 000010, symbols 0, 0, 4, 2, so "AAEC".
  EXPECT_EQ(codificar_base64(todos.substr(0, 3)), "AAEC");
  // Bytes f8 to fd give symbols 62, 15, 39, 58 and 62, 63, 51, 61, so both '+' (62) and '/' (63)
  // show up in the output.
  EXPECT_EQ(codificar_base64(todos.substr(0xf8, 6)), "+Pn6+/z9");
}

TEST(Base64, DecodificacaoEstrita) {
  // Symbols 62, 63, 62, 63 join into the bits 11111011 11111111 10111111, which are the bytes fb
  // ff bf.
  EXPECT_EQ(decodificar_base64("+/+/").value(), "\xfb\xff\xbf");
  struct Caso {
    const char* entrada;
    const char* erro;
  };
  // Length is checked before the symbols, so "Zm9v\n" reports its length, not its newline. Offsets
  // count from zero. In "Zh==", 'h' is symbol 33 (100001), and its low four bits, which one output
  // byte does not use, are not zero.
  for (const Caso& c : {Caso{"Zg", "invalid Base64: length 2 is not a multiple of 4"},
                        Caso{"Zg=", "invalid Base64: length 3 is not a multiple of 4"},
                        Caso{"Z-8=", "invalid Base64: '-' at offset 1"},
                        Caso{"Zm9v\n", "invalid Base64: length 5 is not a multiple of 4"},
                        Caso{"Zm 9", "invalid Base64: byte 0x20 at offset 2"},
                        Caso{"Z=8=", "invalid Base64: padding '=' at offset 1 before the end"},
                        Caso{"====", "invalid Base64: padding '=' at offset 0 before the end"},
                        Caso{"Zh==", "invalid Base64: unused bits of the last symbol at offset 1 are not zero"},
                        Caso{"Zm9=", "invalid Base64: unused bits of the last symbol at offset 2 are not zero"},
                        Caso{"Zg=a", "invalid Base64: padding '=' at offset 2 before the end"},
                        Caso{"Z===", "invalid Base64: padding '=' at offset 1 before the end"},
                        Caso{"Zm9_", "invalid Base64: '_' at offset 3"},
                        Caso{"Zm\xc3\xa9", "invalid Base64: byte 0xc3 at offset 2"},
                        Caso{"Zm9v\r", "invalid Base64: length 5 is not a multiple of 4"},
                        Caso{"Zm9vYg=\n", "invalid Base64: padding '=' at offset 6 before the end"},
                        Caso{"Zm9vYg\n\n", "invalid Base64: byte 0x0a at offset 6"}}) {
    auto r = decodificar_base64(c.entrada);
    // ASSERT stops the case here, so error() below is only read on a failed result.
    ASSERT_FALSE(r) << c.entrada;
    EXPECT_EQ(r.error(), c.erro) << c.entrada;
  }
  std::string todos;
  for (int i = 0; i < 256; ++i) todos.push_back(static_cast<char>(i));
  // Lengths 250 to 257 cover every remainder modulo 3, so every padding form is round-tripped.
  for (std::size_t n = 0; n < 8; ++n)
    EXPECT_EQ(decodificar_base64(codificar_base64(todos.substr(0, 250 + n))).value(), todos.substr(0, 250 + n));
}
