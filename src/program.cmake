# The tray program: kelvo-tray (Linux) or kelvo-tray.exe (Windows), with its icon files beside it.
add_executable(kelvo-tray main.cpp)
target_link_libraries(kelvo-tray PRIVATE kelvo_lifecycle kelvo_tray kelvo_webui kelvo_enrollment kelvo_recovery kelvo_writer kelvo_app kelvo_foundation)
# The version the support bundle names.
target_compile_definitions(kelvo-tray PRIVATE KELVO_PROGRAM_VERSION="${PROJECT_VERSION}")

if(WIN32)
  enable_language(RC)
  # The manifest (per-monitor DPI, common controls 6, asInvoker), the icon and the version
  # information (the project's version) go in as resources.
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/kelvo_version.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/kelvo_version.h)
  target_sources(kelvo-tray PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/kelvo-tray.rc)
  target_include_directories(kelvo-tray PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/kelvo-tray.rc PROPERTIES
    OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/kelvo-tray.exe.manifest;${PROJECT_SOURCE_DIR}/assets/tray_logo.ico;${CMAKE_CURRENT_BINARY_DIR}/generated/kelvo_version.h")
  # A windowed program: no console window.
  target_link_options(kelvo-tray PRIVATE -mwindows)
  # The release executable ships without its symbol tables (they are near half its size).
  target_link_options(kelvo-tray PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
endif()

# The icon files are read at start-up from the executable's folder (and its "assets" subfolder).
set(kelvo_icon_files
  ${PROJECT_SOURCE_DIR}/assets/tray_logo.ico
  ${PROJECT_SOURCE_DIR}/assets/tray_logo-drk-orange120x120.png)
add_custom_target(kelvo_tray_icons ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${kelvo_icon_files} ${CMAKE_BINARY_DIR}
  DEPENDS ${kelvo_icon_files}
  COMMENT "Copying the tray icon files beside the executables")
add_dependencies(kelvo-tray kelvo_tray_icons)
