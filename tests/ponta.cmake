# End-to-end window tests: the real launcher, built against the test signing key,
# under Xvfb with a window manager, against nginx on loopback serving a release
# published by kelvora-publicar; a logging fake wine and xdg-open on PATH.
if(TARGET kelvora AND TARGET kelvora-publicar)
  include(${CMAKE_CURRENT_SOURCE_DIR}/apoio/chave_teste.cmake)

  # The launcher that trusts the test key.
  add_executable(kelvora-teste ${CMAKE_SOURCE_DIR}/host/main.cpp)
  target_link_libraries(kelvora-teste PRIVATE kelvora_shell kelvora_ui kelvora_chave_teste)
  set_target_properties(kelvora-teste PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  if(TARGET ponta_janela_test)
    find_package(X11 REQUIRED)
    target_link_libraries(ponta_janela_test PRIVATE X11::X11)
    add_dependencies(ponta_janela_test kelvora-teste)
  endif()
endif()
