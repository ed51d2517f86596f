# Update engine tests: a scripted HTTP server in the test process (cpp-httplib),
# nginx serving a release made by kelvora-publicar, and the command driver built
# against a test key made at build time (the private half stays in the build folder).
pkg_check_modules(KELVORA_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

include(${CMAKE_CURRENT_SOURCE_DIR}/apoio/chave_teste.cmake)

# The command driver that trusts the test key.
add_executable(kelvora-comando-teste ${CMAKE_SOURCE_DIR}/tools/kelvora-comando.cpp)
target_link_libraries(kelvora-comando-teste PRIVATE kelvora_host kelvora_chave_teste)
set_target_properties(kelvora-comando-teste PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

file(GLOB KELVORA_TESTES_ATUALIZACAO CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/update/*_test.cpp)
foreach(fonte ${KELVORA_TESTES_ATUALIZACAO})
  get_filename_component(nome ${fonte} NAME_WE)
  target_link_libraries(${nome} PRIVATE PkgConfig::KELVORA_HTTPLIB)
  add_dependencies(${nome} kelvora-publicar kelvora-comando-teste)
  target_compile_definitions(${nome} PRIVATE KELVORA_CHAVE_TESTE_DIR="${KELVORA_CHAVE_TESTE_DIR}")
endforeach()
