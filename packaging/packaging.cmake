# Linux packaging data of the products: a desktop entry, AppStream metadata,
# the hicolor icons, all named after the product's identifier, and the licence
# of the embedded font.
#
#   tovra_install_product_data(<product> <identifier>)
#
# configures packaging/tovra.desktop.in and packaging/metainfo.xml.in for one
# product from its row of the launcher table below and installs them with the
# icons drawn by src/context:
#   share/applications/<identifier>.desktop
#   share/metainfo/<identifier>.metainfo.xml
#   share/icons/hicolor/<N>x<N>/apps/<identifier>.png   (N = 16 ... 256)
#   share/doc/tovra-<product>/Vazirmatn-OFL.txt
# Call it after add_subdirectory(src/context), which draws the icons and
# settles TOVRA_FONT_FILE.

set(TOVRA_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE INTERNAL "")
set(TOVRA_RELEASE_DATE "2026-12-31" CACHE STRING "Release date of this version (AppStream)")

# What a menu shows of each product: its name, what it does in the user's
# words (the desktop entry's comment and the AppStream summary), its menu
# categories and the words a search finds it by.
#
#   tovra_launcher(<product> NAME <text> COMMENT <text> CATEGORIES <word>... KEYWORDS <text>...)
function(tovra_launcher product)
  cmake_parse_arguments(L "" "NAME;COMMENT" "CATEGORIES;KEYWORDS" ${ARGN})
  foreach(key NAME COMMENT CATEGORIES KEYWORDS)
    if(NOT L_${key})
      message(FATAL_ERROR "tovra_launcher(${product}): ${key} is missing")
    endif()
  endforeach()
  # The desktop entry's lists end each item with ';'.
  foreach(key CATEGORIES KEYWORDS)
    list(JOIN L_${key} ";" joined)
    set(L_${key} "${joined};")
  endforeach()
  foreach(key NAME COMMENT CATEGORIES KEYWORDS)
    set_property(GLOBAL PROPERTY TOVRA_LAUNCHER_${product}_${key} "${L_${key}}")
  endforeach()
endfunction()

tovra_launcher(vantu
  NAME "Tovra Vantu"
  COMMENT "Explore the maps of the Tovra Vantu panel"
  CATEGORIES Utility Maps
  KEYWORDS Tovra Vantu map maps)
tovra_launcher(file-manager
  NAME "Tovra File Manager"
  COMMENT "Browse, open and organise the files on this computer"
  CATEGORIES System FileTools FileManager
  KEYWORDS Tovra files folders browser)
tovra_launcher(terminal
  NAME "Tovra Terminal"
  COMMENT "Run shells and command-line programs"
  CATEGORIES System TerminalEmulator
  KEYWORDS Tovra shell console "command line" prompt)
tovra_launcher(system-monitor
  NAME "Tovra System Monitor"
  COMMENT "See running programs and how busy processor, memory, disks and network are"
  CATEGORIES System Monitor
  KEYWORDS Tovra processes "task manager" CPU memory disk network GPU)
tovra_launcher(remote-desktop
  NAME "Tovra Remote Desktop"
  COMMENT "Reach and control this computer from another one"
  CATEGORIES Network RemoteAccess
  KEYWORDS Tovra remote "remote access" "remote control")
tovra_launcher(security-suite
  NAME "Tovra Security Suite"
  COMMENT "Scan files for viruses and set infected ones aside"
  CATEGORIES System Security
  KEYWORDS Tovra antivirus virus scan quarantine security)
tovra_launcher(durvel
  NAME "Tovra Durvel"
  COMMENT "Find, install and start Tovra programs"
  CATEGORIES Settings PackageManager
  KEYWORDS Tovra Durvel install programs software catalogue)

function(tovra_install_product_data product identifier)
  foreach(key NAME COMMENT CATEGORIES KEYWORDS)
    get_property(value GLOBAL PROPERTY TOVRA_LAUNCHER_${product}_${key})
    if(NOT value)
      message(FATAL_ERROR "The product ${product} has no launcher row (tovra_launcher in ${TOVRA_PACKAGING_DIR}/packaging.cmake)")
    endif()
    set(TOVRA_PKG_${key} "${value}")
  endforeach()
  set(TOVRA_PKG_PRODUCT "${product}")
  set(TOVRA_PKG_IDENTIFIER "${identifier}")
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
  # The program embeds the font; its licence travels with the program.
  install(FILES "${CMAKE_SOURCE_DIR}/third_party/vazirmatn/OFL.txt"
          DESTINATION "share/doc/tovra-${product}" RENAME "Vazirmatn-OFL.txt")
endfunction()
