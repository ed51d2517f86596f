# Real Wine: the real `jogar` through kelvora-comando under the system's Wine, with a
# small Windows program built here with MinGW standing in for the game. Labelled
# "wine-real" (ctest -L wine-real); it runs as one test so its cases share one prefix.
find_program(KELVORA_MINGW32 i686-w64-mingw32-gcc)
find_program(KELVORA_WINE wine)
if(KELVORA_MINGW32 AND KELVORA_WINE AND TARGET kelvora-comando)
  set(KELVORA_SONDA_JOGO ${CMAKE_BINARY_DIR}/tests/sonda_jogo.exe)
  add_custom_command(OUTPUT ${KELVORA_SONDA_JOGO}
    COMMAND ${KELVORA_MINGW32} -municode -O2 -s -o ${KELVORA_SONDA_JOGO} ${CMAKE_CURRENT_SOURCE_DIR}/wine_real/sonda_jogo.c
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/wine_real/sonda_jogo.c
    COMMENT "Building the stand-in game with MinGW")
  add_custom_target(sonda_jogo DEPENDS ${KELVORA_SONDA_JOGO})
  add_executable(wine_real_teste ${CMAKE_CURRENT_SOURCE_DIR}/wine_real/wine_real.cpp)
  target_link_libraries(wine_real_teste PRIVATE kelvora_apoio kelvora_chave)
  target_compile_definitions(wine_real_teste PRIVATE KELVORA_SONDA_JOGO="${KELVORA_SONDA_JOGO}")
  add_dependencies(wine_real_teste sonda_jogo kelvora-comando)
  add_test(NAME wine_real COMMAND wine_real_teste)
  set_tests_properties(wine_real PROPERTIES LABELS wine-real TIMEOUT 900)
else()
  message(STATUS "Real-Wine tests off: i686-w64-mingw32-gcc or wine not found (scripts/setup installs them)")
endif()
