# Trust anchors compiled into the launcher: the public web root certificates the
# HTTP client accepts, and the publisher's Ed25519 key that signs the manifest.

set(KELVORA_RAIZES "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of the public web root certificates built into the launcher")
if(NOT EXISTS "${KELVORA_RAIZES}")
  message(FATAL_ERROR "KELVORA_RAIZES: ${KELVORA_RAIZES} does not exist (install ca-certificates)")
endif()

set(KELVORA_GERADO "${CMAKE_BINARY_DIR}/gerado")
file(MAKE_DIRECTORY "${KELVORA_GERADO}")

# The bundle goes into the binary as it is, through the assembler, so a 200 kB
# file costs nothing at configure time; the source is rebuilt when it changes.
file(WRITE "${KELVORA_GERADO}/raizes.cpp.tmp"
  "// Generated from ${KELVORA_RAIZES}; do not edit.\n"
  "__asm__(\".section .rodata\\n\"\n"
  "        \".global kelvora_raizes\\n\"\n"
  "        \".global kelvora_raizes_fim\\n\"\n"
  "        \"kelvora_raizes:\\n\"\n"
  "        \".incbin \\\"${KELVORA_RAIZES}\\\"\\n\"\n"
  "        \"kelvora_raizes_fim:\\n\"\n"
  "        \".byte 0\\n\"\n"
  "        \".previous\\n\");\n")
file(COPY_FILE "${KELVORA_GERADO}/raizes.cpp.tmp" "${KELVORA_GERADO}/raizes.cpp" ONLY_IF_DIFFERENT)
set_source_files_properties("${KELVORA_GERADO}/raizes.cpp" PROPERTIES
  OBJECT_DEPENDS "${KELVORA_RAIZES}"
  SKIP_PRECOMPILE_HEADERS ON)
target_sources(kelvora_host PRIVATE "${KELVORA_GERADO}/raizes.cpp")

# The publisher's public key. The file is read at configure time for a first
# check of its form (and so that editing it re-runs the configuration); a small
# build step then checks that it is a usable Ed25519 point and writes the source.
if(NOT EXISTS "${KELVORA_CHAVE_PUBLICA}")
  message(FATAL_ERROR "KELVORA_CHAVE_PUBLICA: ${KELVORA_CHAVE_PUBLICA} does not exist")
endif()
configure_file("${KELVORA_CHAVE_PUBLICA}" "${KELVORA_GERADO}/chave_publica.txt" COPYONLY)
file(READ "${KELVORA_GERADO}/chave_publica.txt" KELVORA_CHAVE_TEXTO)
if(NOT KELVORA_CHAVE_TEXTO MATCHES "^[A-Za-z0-9+/]+=\r?\n?$")
  message(FATAL_ERROR "KELVORA_CHAVE_PUBLICA: ${KELVORA_CHAVE_PUBLICA} must hold 44 Base64 characters and a line break")
endif()

# Checks a key file and generates the source defining kelvora::CHAVE_PUBLICA.
add_executable(kelvora-chave-gerar
  ${CMAKE_SOURCE_DIR}/cmake/chave_gerar.cpp
  ${CMAKE_SOURCE_DIR}/host/update/base64.cpp
  ${CMAKE_SOURCE_DIR}/host/update/ed25519.cpp
  ${CMAKE_SOURCE_DIR}/host/resultado.cpp)
target_include_directories(kelvora-chave-gerar PRIVATE ${CMAKE_SOURCE_DIR}/host)
target_link_libraries(kelvora-chave-gerar PRIVATE OpenSSL::Crypto)

# kelvora_chave_fonte(KEY_FILE OUTPUT.cpp): the rule that makes OUTPUT.cpp from KEY_FILE.
function(kelvora_chave_fonte arquivo saida)
  add_custom_command(
    OUTPUT "${saida}"
    COMMAND kelvora-chave-gerar "${arquivo}" "${saida}"
    DEPENDS kelvora-chave-gerar "${arquivo}"
    COMMENT "Checking the Ed25519 public key ${arquivo}"
    VERBATIM)
  set_source_files_properties("${saida}" PROPERTIES GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# kelvora_host only declares kelvora::CHAVE_PUBLICA. Every program links exactly
# one object library that defines it: kelvora_chave (the publisher's key, below)
# for the real programs and the unit tests, kelvora_chave_teste
# (tests/apoio/chave_teste.cmake) for the builds that trust the test key. Object
# libraries: their object goes into the program itself, whatever the link order.
kelvora_chave_fonte("${KELVORA_GERADO}/chave_publica.txt" "${KELVORA_GERADO}/chave_publica.cpp")
add_library(kelvora_chave OBJECT "${KELVORA_GERADO}/chave_publica.cpp")
