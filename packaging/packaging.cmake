# Linux packaging data of the products: a desktop entry, AppStream metadata
# and the hicolor icons, all named after the product's identifier.
#
#   tovra_install_product_data(<product> <identifier>)
#
# configures packaging/tovra.desktop.in and packaging/metainfo.xml.in for one
# product and installs them with the icons drawn by src/context:
#   share/applications/<identifier>.desktop
#   share/metainfo/<identifier>.metainfo.xml
#   share/icons/hicolor/<N>x<N>/apps/<identifier>.png   (N = 16 ... 256)
# Call it after add_subdirectory(src/context), which draws the icons.

set(TOVRA_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE INTERNAL "")
set(TOVRA_RELEASE_DATE "2026-12-31" CACHE STRING "Release date of this version (AppStream)")

function(tovra_install_product_data product identifier)
  set(TOVRA_PKG_PRODUCT "${product}")
  set(TOVRA_PKG_IDENTIFIER "${identifier}")
  set(TOVRA_PKG_SUMMARY "Tovra desktop standalone — ${product}")
  set(TOVRA_PKG_VERSION "${TOVRA_VERSION}")
  set(TOVRA_PKG_RELEASE_DATE "${TOVRA_RELEASE_DATE}")
  set(TOVRA_PKG_COMPANY "${TOVRA_COMPANY}")

  set(out "${CMAKE_BINARY_DIR}/packaging/${product}")
  configure_file("${TOVRA_PACKAGING_DIR}/tovra.desktop.in" "${out}/${identifier}.desktop" @ONLY)
  configure_file("${TOVRA_PACKAGING_DIR}/metainfo.xml.in" "${out}/${identifier}.metainfo.xml" @ONLY)
  install(FILES "${out}/${identifier}.desktop" DESTINATION share/applications)
  install(FILES "${out}/${identifier}.metainfo.xml" DESTINATION share/metainfo)
  foreach(n 16 24 32 48 64 128 256)
    install(FILES "${TOVRA_ICON_DIR}/hicolor/${n}.png"
            DESTINATION "share/icons/hicolor/${n}x${n}/apps" RENAME "${identifier}.png")
  endforeach()
endfunction()
