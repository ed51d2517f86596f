# Window tests: the real launcher and a probe (the same shell and dispatcher with
# a test page and test commands) under Xvfb, driven by janela_test.
if(TARGET kelvora)
  set(KELVORA_PAGINA_SONDA ${CMAKE_CURRENT_SOURCE_DIR}/janela/pagina)
  set(KELVORA_ARQUIVOS_SONDA ${KELVORA_ARQUIVOS_UI})
  # Same ten paths as the launcher; the page, its script and its style are the probe's.
  list(TRANSFORM KELVORA_ARQUIVOS_SONDA REPLACE "^${KELVORA_UI}/(index.html|app.js|style.css)$"
       "${KELVORA_PAGINA_SONDA}/\\1")
  kelvora_embutir(kelvora_ui_sonda ICONE "${KELVORA_ICONE}" ARQUIVOS ${KELVORA_ARQUIVOS_SONDA})
  add_executable(kelvora-sonda ${CMAKE_CURRENT_SOURCE_DIR}/janela/sonda.cpp)
  target_link_libraries(kelvora-sonda PRIVATE kelvora_shell kelvora_ui_sonda kelvora_chave)

  # A bundle without the background picture: start-up must refuse it.
  set(KELVORA_ARQUIVOS_INCOMPLETOS ${KELVORA_ARQUIVOS_SONDA})
  list(REMOVE_AT KELVORA_ARQUIVOS_INCOMPLETOS -2 -1)
  kelvora_embutir(kelvora_ui_incompleta ICONE "${KELVORA_ICONE}" ARQUIVOS ${KELVORA_ARQUIVOS_INCOMPLETOS})
  add_executable(kelvora-sonda-incompleta ${CMAKE_CURRENT_SOURCE_DIR}/janela/sonda.cpp)
  target_link_libraries(kelvora-sonda-incompleta PRIVATE kelvora_shell kelvora_ui_incompleta kelvora_chave)

  # The built-in files and origin rules, without a display.
  if(TARGET shell_arquivos_test)
    target_link_libraries(shell_arquivos_test PRIVATE kelvora_ui)
  endif()
  if(TARGET janela_test)
    find_package(X11 REQUIRED)
    target_link_libraries(janela_test PRIVATE X11::X11)
    add_dependencies(janela_test kelvora kelvora-sonda kelvora-sonda-incompleta)
  endif()
endif()
