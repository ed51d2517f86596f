# The test signing key, made at build time by kelvora-publicar (the private half
# stays in the build folder), and kelvora_chave_teste, the library that defines
# kelvora::CHAVE_PUBLICA as its public half: a program links it instead of
# kelvora_chave to trust the test key. Included by every tier that needs it.
# The key is made once per build folder, not again when the publisher is
# rebuilt (the publisher is named in COMMAND only, an order dependency), so
# releases published earlier from this folder (the benches keep theirs) stay
# signed by the key the test builds trust.
include_guard(GLOBAL)

set(KELVORA_CHAVE_TESTE_DIR "${CMAKE_BINARY_DIR}/teste-chave")
add_custom_command(
  OUTPUT "${KELVORA_CHAVE_TESTE_DIR}/chave_publica.txt"
  COMMAND ${CMAKE_COMMAND} -E rm -f "${KELVORA_CHAVE_TESTE_DIR}/chave_privada.pem"
  COMMAND kelvora-publicar chave "${KELVORA_CHAVE_TESTE_DIR}"
  COMMENT "Making the test signing key"
  VERBATIM)
kelvora_chave_fonte("${KELVORA_CHAVE_TESTE_DIR}/chave_publica.txt" "${KELVORA_GERADO}/chave_teste.cpp")
add_library(kelvora_chave_teste OBJECT "${KELVORA_GERADO}/chave_teste.cpp")
