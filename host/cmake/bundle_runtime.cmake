# What the real engine loads at run time, copied into the bundle so that it
# is a complete installation folder: the Qt and OpenSSL DLLs and QtKeychain
# from the SDK, the posix-thread mingw run-times, Qt's plug-ins (platform,
# style, TLS) and the app's fonts in data\ui_assets\fonts (Windows has
# neither Roboto nor Material Icons).
get_filename_component(PIRVE_SDK_PREFIX "${Qt6_DIR}/../../.." ABSOLUTE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
                OUTPUT_VARIABLE PIRVE_LIBSTDCXX_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
                OUTPUT_VARIABLE PIRVE_LIBGCC_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(PIRVE_WINPTHREAD_DLL libwinpthread-1.dll
          PATHS /usr/x86_64-w64-mingw32/lib /usr/x86_64-w64-mingw32/bin NO_DEFAULT_PATH REQUIRED)

set(PIRVE_RUNTIME_FILES
    ${PIRVE_SDK_PREFIX}/bin/Qt6Core.dll ${PIRVE_SDK_PREFIX}/bin/Qt6Gui.dll ${PIRVE_SDK_PREFIX}/bin/Qt6Widgets.dll
    ${PIRVE_SDK_PREFIX}/bin/Qt6Network.dll ${PIRVE_SDK_PREFIX}/bin/libqt6keychain.dll
    ${PIRVE_SDK_PREFIX}/bin/libssl-3-x64.dll ${PIRVE_SDK_PREFIX}/bin/libcrypto-3-x64.dll
    ${PIRVE_LIBSTDCXX_DLL} ${PIRVE_LIBGCC_DLL} ${PIRVE_WINPTHREAD_DLL})
set(PIRVE_QT_PLUGIN_FILES
    platforms/qwindows.dll styles/qwindowsvistastyle.dll
    tls/qopensslbackend.dll tls/qschannelbackend.dll tls/qcertonlybackend.dll
    imageformats/qico.dll)

set(PIRVE_FONT_FILES)
foreach(weight Light Regular Medium Bold Black)
    list(APPEND PIRVE_FONT_FILES /usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-${weight}.ttf)
endforeach()
list(APPEND PIRVE_FONT_FILES
     /usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf)

set(PIRVE_BUNDLE_STAMPS)
foreach(file IN LISTS PIRVE_RUNTIME_FILES)
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${PIRVE_BUNDLE_DIR}/${name}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${file} ${PIRVE_BUNDLE_DIR}/${name}
        DEPENDS ${file} VERBATIM)
    list(APPEND PIRVE_BUNDLE_STAMPS ${PIRVE_BUNDLE_DIR}/${name})
endforeach()
foreach(plugin IN LISTS PIRVE_QT_PLUGIN_FILES)
    add_custom_command(OUTPUT ${PIRVE_BUNDLE_DIR}/${plugin}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PIRVE_SDK_PREFIX}/plugins/${plugin} ${PIRVE_BUNDLE_DIR}/${plugin}
        DEPENDS ${PIRVE_SDK_PREFIX}/plugins/${plugin} VERBATIM)
    list(APPEND PIRVE_BUNDLE_STAMPS ${PIRVE_BUNDLE_DIR}/${plugin})
endforeach()
foreach(font IN LISTS PIRVE_FONT_FILES)
    if(NOT EXISTS ${font})
        message(FATAL_ERROR "${font} is missing: scripts/deps installs fonts-roboto-unhinted and fonts-material-design-icons-iconfont")
    endif()
    get_filename_component(name ${font} NAME)
    add_custom_command(OUTPUT ${PIRVE_BUNDLE_DIR}/data/ui_assets/fonts/${name}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${font} ${PIRVE_BUNDLE_DIR}/data/ui_assets/fonts/${name}
        DEPENDS ${font} VERBATIM)
    list(APPEND PIRVE_BUNDLE_STAMPS ${PIRVE_BUNDLE_DIR}/data/ui_assets/fonts/${name})
endforeach()
add_custom_target(bundle_runtime ALL DEPENDS ${PIRVE_BUNDLE_STAMPS})
