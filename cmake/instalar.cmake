# Installation: the launcher, its desktop entry, icons and AppStream metadata.
include(GNUInstallDirs)

if(TARGET kelvora)
  install(TARGETS kelvora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${CMAKE_SOURCE_DIR}/dist/${KELVORA_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/dist/${KELVORA_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

foreach(tam 32 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/ui/arte/icone-${tam}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${tam}x${tam}/apps RENAME ${KELVORA_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/ui/arte/icone.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${KELVORA_ID}.svg)
